// The pages' side of the private scheme that reads nothing but its arguments: which file a path names,
// and the start page with the status it opens with.
#include "app_backend/quenlith_scheme_handler.hpp"

#include "platform/json/utf8.hpp"

namespace quenlith::app {

using neighbours::APIResponse;

std::expected<std::string, APIResponse> QuenlithSchemeHandler::staticFileName(std::string_view path) {
    std::string name;
    if (path == "/") {
        name = "index.html";
    } else {
        const auto first = path.find_first_not_of('/');
        name = first == std::string_view::npos ? std::string() : std::string(path.substr(first));
    }
    if (const auto question = name.find('?'); question != std::string::npos) {
        name.resize(question);
    }
    // A NUL (a decoded "%00") would end the name the file system sees: "index.html%00.js" would read the
    // start page under a script's content type.
    if (name.find("..") != std::string::npos || name.find('\0') != std::string::npos) {
        return std::unexpected(APIResponse::error("forbidden", 403));
    }
    return name;
}

std::string QuenlithSchemeHandler::injectInitialStatus(const std::string& page, const platform::json::Value& status) {
    std::string text;
    try {
        text = status.dump(-1, ' ', false, platform::json::Value::error_handler_t::strict);
    } catch (const std::exception&) {
        text = R"({"is_running": false})";
    }
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        if (c == '<') {
            escaped += "\\u003c";
        } else {
            escaped += c;
        }
    }
    const std::string element =
        R"(<script type="application/json" id="quenlith-initial-status">)" + escaped + "</script>";
    if (!platform::json::isValidUTF8(page)) {
        return page;
    }
    std::string result = page;
    if (const auto at = result.find("</body>"); at != std::string::npos) {
        result.insert(at, element);
    } else {
        result.insert(0, element);
    }
    return result;
}

} // namespace quenlith::app
