// The private scheme's request reading: URL splitting, query parsing, static file names and the start
// page's status injection, on arbitrary bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app_backend/quenlith_scheme_handler.hpp"
#include "app_backend/scheme_url.hpp"

using quenlith::app::QuenlithSchemeHandler;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    // The first line is a URL, the rest a page and a goal text for the status.
    const auto newline = input.find('\n');
    const std::string url = input.substr(0, newline);
    const std::string page = newline == std::string::npos ? std::string() : input.substr(newline + 1);

    (void)quenlith::app::parseQuery(url);
    if (const auto parts = quenlith::app::splitURL(url)) {
        const auto name = QuenlithSchemeHandler::staticFileName(parts->path.empty() ? "/" : parts->path);
        if (name && name->find("..") != std::string::npos) {
            std::abort();
        }
        if (name && name->find('?') != std::string::npos) {
            std::abort();
        }
    }
    const quenlith::platform::json::Value status{{"is_running", true}, {"study_goal", page.substr(0, 64)}};
    const std::string injected = QuenlithSchemeHandler::injectInitialStatus(page, status);
    if (injected.size() < page.size()) {
        std::abort();
    }
    // The element sits where "</body>" was (or in front), and nothing of the status closes it early.
    if (injected != page) {
        const auto body = page.find("</body>");
        const std::size_t at = body == std::string::npos ? 0 : body;
        constexpr std::string_view opening = R"(<script type="application/json" id="quenlith-initial-status">)";
        if (injected.compare(at, opening.size(), opening) != 0) {
            std::abort();
        }
        const auto close = injected.find("</script>", at + opening.size());
        if (close == std::string::npos ||
            injected.substr(at + opening.size(), close - at - opening.size()).find('<') != std::string::npos) {
            std::abort();
        }
    }
    return 0;
}
