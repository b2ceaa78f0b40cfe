// The model's generated text is outside input: the answer parser accepts only the exact lines its
// grammar allows (so an accepted answer is exactly the text its assessment writes back), carries an
// ACCESS verdict exactly when a context asks for one, and the response cleaner never grows the text.
// The first byte picks the context: none, an explanation, or one to three approved tasks.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "model/assessment/page_assessment.hpp"

using namespace quenlith;

namespace {

std::optional<neighbours::BrowserAssessmentContext> contextFor(std::uint8_t selector) {
    switch (selector % 3) {
    case 0:
        return std::nullopt;
    case 1:
        return neighbours::BrowserAssessmentContext{"explanation", "reading the course notes", {}};
    default: {
        neighbours::BrowserAssessmentContext context{"check", "", {}};
        const int tasks = 1 + (selector / 3) % 3;
        for (int i = 1; i <= tasks; ++i) {
            context.approvedTasks.push_back({"T" + std::to_string(i), "task number " + std::to_string(i)});
        }
        return context;
    }
    }
}

std::string written(const model::BrowserModelAssessment& assessment) {
    std::string text = "PAGE: " + assessment.page + "\nFEED: " + (assessment.isFeed ? "YES" : "NO") +
                       "\nFORMAT: " + assessment.contentFormat;
    if (assessment.permission) {
        text += "\nACCESS: " + assessment.permission->access;
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const auto context = contextFor(data[0]);
    if (!model::validBrowserAssessmentContext(context)) {
        std::abort();
    }
    const std::string_view answer(reinterpret_cast<const char*>(data + 1), size - 1);

    if (const auto parsed = model::parseBrowserAssessment(answer, context)) {
        if (written(*parsed) != answer) {
            std::abort();
        }
        const bool wantsAccess = context.has_value() && parsed->page != "UNCLEAR";
        if (parsed->permission.has_value() != wantsAccess) {
            std::abort();
        }
        if (parsed->permission && !parsed->permission->userFacingReason.empty()) {
            std::abort();
        }
        const std::string surface = parsed->surface();
        if (surface != "GATEWAY" && surface != "UNCLEAR" && surface != "CONTENT") {
            std::abort();
        }
    }

    if (model::cleanModelResponse(answer).size() > answer.size()) {
        std::abort();
    }
    return 0;
}
