// Feeds arbitrary bytes to the strict reader. Whatever it accepts must write canonically (when it
// is a container) and read back to the same value, and the canonical form must be a fixed point.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "storage/quenlith_strict_json.hpp"

using quenlith::storage::QuenlithStrictJSON;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view document(reinterpret_cast<const char*>(data), size);
    auto value = QuenlithStrictJSON::parse(document);
    if (!value) {
        if (value.error().message.empty()) {
            std::abort();
        }
        return 0;
    }
    if (!value->is_object() && !value->is_array()) {
        return 0;
    }
    auto bytes = QuenlithStrictJSON::canonicalData(*value);
    if (!bytes) {
        std::abort(); // everything the reader accepts is writable
    }
    auto again = QuenlithStrictJSON::parse(*bytes);
    if (!again || *again != *value) {
        std::abort();
    }
    auto twice = QuenlithStrictJSON::canonicalData(*again);
    if (!twice || *twice != *bytes) {
        std::abort();
    }
    return 0;
}
