#include "platform/json/utf8.hpp"
#include "policy_lifecycle/policy_product_manifest.hpp"

// Defined by the linker when the executable holds a "quenlith_seal" section (the lifecycle builds);
// left null in every other program (the daemon, the tests).
extern "C" {
extern const char __start_quenlith_seal[] __attribute__((weak));
extern const char __stop_quenlith_seal[] __attribute__((weak));
}

namespace quenlith::lifecycle {

std::optional<std::string> PolicyProductManifest::sealedDigest() {
    const char* start = __start_quenlith_seal;
    const char* stop = __stop_quenlith_seal;
    if (start == nullptr || stop == nullptr || stop - start != 64) {
        return std::nullopt;
    }
    std::string text(start, 64);
    if (!platform::json::isValidUTF8(text)) {
        return std::nullopt;
    }
    return text;
}

} // namespace quenlith::lifecycle
