// Any input either fails to decode or is exactly the canonical text of the record it decodes to.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "policy_shared/domain/policy_validation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto decoded = quenlith::policy::PolicyValidation::decodeCanonicalRecord(bytes);
    if (!decoded) {
        return 0;
    }
    auto reencoded = quenlith::policy::PolicyValidation::canonicalData(*decoded);
    if (!reencoded || *reencoded != bytes) {
        std::abort();
    }
    auto again = quenlith::policy::PolicyValidation::decodeCanonicalRecord(*reencoded);
    if (!again || !(*again == *decoded)) {
        std::abort();
    }
    return 0;
}
