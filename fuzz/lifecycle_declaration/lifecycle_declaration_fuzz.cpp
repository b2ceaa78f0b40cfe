// Feeds arbitrary bytes to the lifecycle declaration check, as a service and as a removal
// declaration. An accepted declaration is canonical JSON with one final line feed and declares the
// fixed service build; a refusal is unsafeState or the JSON reader's own error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json/parse.hpp"
#include "policy_lifecycle/policy_lifecycle_descriptor.hpp"
#include "policy_lifecycle/policy_product_tree.hpp"

namespace lifecycle = quenlith::lifecycle;

namespace {

void check(std::string_view bytes, lifecycle::PolicyLifecycleOperation operation) {
    const auto identity = lifecycle::PolicyLifecycleClient::validateDeclarationData(bytes, operation);
    if (!identity) {
        const auto& code = identity.error().code;
        if (code && *code != lifecycle::PolicyServiceTransactionError::unsafeState) {
            std::abort();
        }
        return;
    }
    if (identity->serviceBuild != 47 || bytes.size() > 65536) {
        std::abort();
    }
    const auto value = quenlith::platform::json::parse(bytes);
    if (!value || lifecycle::PolicyProductTree::canonical(*value, true) != std::string(bytes)) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    check(bytes, lifecycle::PolicyLifecycleOperation::update);
    check(bytes, lifecycle::PolicyLifecycleOperation::remove);
    return 0;
}
