/*
 * Puts the checks in front of libplist: the size is tested first, then the leading bytes choose
 * the binary or the XML path, and only a list that passed its check reaches the parser.
 * forEachItem() steps through a dictionary with libplist's iterator and frees the keys and the
 * iterator itself.
 */
#include "platform/plist/bounded_plist.hpp"

#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/plist/binary_plist_check.hpp"
#include "platform/plist/xml_plist_check.hpp"

namespace quenlith::platform::plist {

std::expected<PlistPtr, std::string> readPropertyList(std::string_view bytes, const PlistLimits& limits) {
    // The parsers take 32-bit lengths, so the casts below would cut a larger size short, whatever
    // the limit allows.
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
        // libplist gets this rewritten text and not `bytes`, so it parses exactly what the check
        // wrote.
        auto plain = normalisedXmlPlist(bytes, limits);
        if (!plain) {
            return std::unexpected("the XML property list is refused: " + plain.error());
        }
        plist_from_xml(plain->data(), static_cast<std::uint32_t>(plain->size()), &root);
    }
    // The parsers' return values go unused; a root still null tells of failure.
    if (root == nullptr) {
        return std::unexpected("the bytes are not a property list");
    }
    return PlistPtr(root);
}

bool forEachItem(plist_t dictionary, const std::function<bool(const std::string& key, plist_t value)>& visit) {
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(dictionary, &iterator);
    bool whole = true;
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(dictionary, iterator, &key, &value);
        // A null key or value ends the loop; freeing a null key does nothing.
        if (key == nullptr || value == nullptr) {
            std::free(key);
            break;
        }
        const std::string name(key);
        std::free(key);
        if (!visit(name, value)) {
            whole = false;
            break;
        }
    }
    std::free(iterator);
    return whole;
}

} // namespace quenlith::platform::plist
