/*
 * Wraps the C-style model interface for the tests: handles are owned by a smart pointer, and
 * returned texts become optional strings that need no release. A test usually sets variables with
 * ScopedEnv, loads a handle with loadFixture, then calls generateText or generateVision, which
 * both pass their result through taken. ScopedEnv and DiagnosticCapture change state outside
 * themselves and put it back on destruction, so overlapping instances must end in reverse order of
 * creation.
 */
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/llama/llm_diagnostics.hpp"
#include "model/llama/llm_runtime.hpp"
#include "support/model_fixtures/model_fixtures.hpp"

namespace quenlith::model::llama::testing {

// Sets (or, with no value, removes) one environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            // Copied into a string before apply runs, because the pointer from getenv may not
            // survive a later setenv or unsetenv.
            old_ = old;
        }
        apply(value);
    }
    ~ScopedEnv() { apply(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void apply(const std::optional<std::string>& value) {
        if (value) {
            // The last argument makes setenv overwrite; with 0 a variable that already exists
            // would keep its old value.
            setenv(name_, value->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    // Only the pointer is kept and the destructor uses it again, so the name must outlive the
    // object, as a string literal does.
    const char* name_;
    // No value means the variable was absent before, and the destructor then removes it instead of
    // leaving it empty.
    std::optional<std::string> old_;
};

// Collects the layer's diagnostic lines while it lives; `onLine` runs for each (on the writing thread).
class DiagnosticCapture {
public:
    explicit DiagnosticCapture(std::function<void(std::string_view)> onLine = {}) : onLine_(std::move(onLine)) {
        // The writer holds this, so the object must stay at its address, which the deleted copy
        // operations ensure. Lines are not passed on to the previous writer while the capture is
        // installed.
        previous_ = setDiagnosticWriter([this](std::string_view line) {
            {
                // The lock ends before onLine_ runs, so the callback may call lines() or
                // contains() without deadlocking, and it already finds the current line there.
                std::lock_guard lock(mutex_);
                lines_.emplace_back(line);
            }
            if (onLine_) {
                onLine_(line);
            }
        });
    }
    ~DiagnosticCapture() { setDiagnosticWriter(std::move(previous_)); }
    DiagnosticCapture(const DiagnosticCapture&) = delete;
    DiagnosticCapture& operator=(const DiagnosticCapture&) = delete;

    std::vector<std::string> lines() const {
        // Returns a copy made under the lock, so a caller can walk the lines while another thread
        // adds more.
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Searches each line on its own: a fragment that spans two captured lines is not found.
    bool contains(std::string_view fragment) const {
        for (const auto& line : lines()) {
            if (line.find(fragment) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    std::function<void(std::string_view)> onLine_;
    DiagnosticWriter previous_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// unique_ptr calls this only for a non-null pointer, so a failed load frees nothing.
struct HandleDeleter {
    void operator()(LlmHandle* handle) const { llm_free(handle); }
};
using Handle = std::unique_ptr<LlmHandle, HandleDeleter>;

// One thread: the fixtures are tiny, and more threads only fight over a busy machine's cores.
inline Handle loadFixture(std::int32_t contextSize = 4096, bool withProjector = true, std::int32_t threads = 1,
                          std::int32_t gpuLayers = 0) {
    const std::string model = quenlith::testing::fixtureModelPath().string();
    // Leaving out the projector passes an empty path, not null, and gives a handle for text only.
    const std::string projector = withProjector ? quenlith::testing::fixtureProjectorPath().string() : std::string();
    return Handle(llm_load(model.c_str(), projector.c_str(), gpuLayers, contextSize, threads));
}

// The answer as a value (no value for null), released at once.
inline std::optional<std::string> taken(char* text) {
    // Null and empty text stay distinct: a failed generation gives no value, an answer that ends
    // at once gives "".
    if (text == nullptr) {
        return std::nullopt;
    }
    std::string value(text);
    llm_string_free(text);
    return value;
}

// Passes no image bytes and a size of 0, so the request takes the text path.
inline std::optional<std::string> generateText(LlmHandle* h, const char* system, const char* user,
                                               std::int32_t maxTokens = 32, const char* grammar = nullptr) {
    return taken(llm_generate(h, system, user, nullptr, 0, maxTokens, grammar, nullptr, 0.0f));
}

// The user text is fixed, so calls differ only in system text, image, key, budget and grammar. The
// key goes through unchanged, null included.
inline std::optional<std::string> generateVision(LlmHandle* h, const char* system, const std::string& image,
                                                 const char* key, std::int32_t maxTokens = 32,
                                                 const char* grammar = nullptr) {
    return taken(llm_generate_browser(h, system, "Classify.", reinterpret_cast<const std::uint8_t*>(image.data()),
                                      image.size(), maxTokens, grammar, nullptr, 0.0f, key));
}

// The page grammar of goal mode, which every classification answer must follow.
inline constexpr const char* kPageGrammar =
    "root ::= \"PAGE: \" (\"UNCLEAR\" | \"GATEWAY\" | \"FOCUSED\" | \"DISTRACTING\") \"\\n\" tags\n"
    "tags ::= \"FEED: \" (\"YES\" | \"NO\") \"\\nFORMAT: \" (\"REGULAR\" | \"SHORT_FORM\")";

} // namespace quenlith::model::llama::testing
