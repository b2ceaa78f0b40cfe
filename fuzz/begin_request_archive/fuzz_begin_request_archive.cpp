// Any input either fails to decode as an archived begin request, or decodes to a request that
// archives and decodes again to an equal one. No input may crash the reader or exhaust its stack.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/xpc/archive.hpp"
#include "policy_shared/protocol/policy_arm_begin_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace xpc = quenlith::platform::xpc;
    using quenlith::policy::PolicyBeginRequestV2;

    const auto value = xpc::decodeCBOR(std::span<const std::uint8_t>(data, size));
    if (!value) {
        return 0;
    }
    const auto begin = xpc::unarchive<PolicyBeginRequestV2>(*value);
    if (!begin) {
        return 0;
    }
    const auto again = xpc::unarchivedObject<PolicyBeginRequestV2>(xpc::archivedData(*begin));
    if (!again || !(*again == *begin)) {
        std::abort();
    }
    return 0;
}
