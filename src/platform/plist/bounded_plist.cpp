#include "platform/plist/bounded_plist.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "platform/plist/binary_plist_check.hpp"
#include "platform/plist/xml_plist_check.hpp"

namespace quenlith::platform::plist {

std::expected<PlistPtr, std::string> readPropertyList(std::string_view bytes, const PlistLimits& limits) {
    if (bytes.empty() || bytes.size() > limits.maximumBytes || bytes.size() > UINT32_MAX) {
        return std::unexpected(fmt::format("the property list is empty or larger than {} bytes", limits.maximumBytes));
    }
    plist_t root = nullptr;
    if (bytes.starts_with("bplist00")) {
        if (auto checked = checkBinaryPlist(bytes, limits); !checked) {
            return std::unexpected("the binary property list is refused: " + checked.error());
        }
        plist_from_bin(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    } else {
        auto plain = normalisedXmlPlist(bytes, limits);
        if (!plain) {
            return std::unexpected("the XML property list is refused: " + plain.error());
        }
        plist_from_xml(plain->data(), static_cast<std::uint32_t>(plain->size()), &root);
    }
    if (root == nullptr) {
        return std::unexpected("the bytes are not a property list");
    }
    return PlistPtr(root);
}

} // namespace quenlith::platform::plist
