#include "platform/codesign/info_plist.hpp"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "platform/plist/bounded_plist.hpp"

namespace quenlith::platform::codesign {
namespace {

constexpr int kMaximumPlistDepth = 64;
// What an Info.plist may hold: far more values than any real one (a few hundred; a few thousand with a
// long list of document types), few comments and instructions (the XML declaration is one). The XML
// reader's work per node grows with the nodes already made, so these, not the size alone, keep the
// worst list within a few tens of milliseconds.
constexpr std::size_t kMaximumPlistValues = 16384;
constexpr std::size_t kMaximumPlistAsides = 256;
// Property-list dates count from 2001-01-01.
constexpr double kAppleEpochOffset = 978307200.0;

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};

std::optional<json::Value> convert(plist_t node, int depth) {
    if (depth > kMaximumPlistDepth) {
        return std::nullopt;
    }
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        std::uint8_t value = 0;
        plist_get_bool_val(node, &value);
        return json::Value(value != 0);
    }
    case PLIST_UINT: {
        std::uint64_t value = 0;
        plist_get_uint_val(node, &value);
        return json::Value(static_cast<std::int64_t>(value));
    }
    case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        return json::Value(value);
    }
    case PLIST_STRING: {
        std::uint64_t length = 0;
        const char* text = plist_get_string_ptr(node, &length);
        return json::Value(std::string(text != nullptr ? text : "", static_cast<std::size_t>(length)));
    }
    case PLIST_DATA: {
        char* data = nullptr;
        std::uint64_t length = 0;
        plist_get_data_val(node, &data, &length);
        std::unique_ptr<char, FreeDeleter> owned(data);
        std::vector<std::uint8_t> bytes(data, data + length);
        return json::Value::binary(std::move(bytes));
    }
    case PLIST_DATE: {
        std::int32_t seconds = 0;
        std::int32_t microseconds = 0;
        plist_get_date_val(node, &seconds, &microseconds);
        return json::Value(kAppleEpochOffset + seconds + microseconds / 1e6);
    }
    case PLIST_UID: {
        std::uint64_t value = 0;
        plist_get_uid_val(node, &value);
        return json::Value(static_cast<std::int64_t>(value));
    }
    case PLIST_ARRAY: {
        json::Value array = json::Value::array();
        const auto size = plist_array_get_size(node);
        for (std::uint32_t i = 0; i < size; ++i) {
            auto item = convert(plist_array_get_item(node, i), depth + 1);
            if (!item) {
                return std::nullopt;
            }
            array.push_back(std::move(*item));
        }
        return array;
    }
    case PLIST_DICT: {
        json::Value object = json::Value::object();
        const bool whole = plist::forEachItem(node, [&](const std::string& key, plist_t value) {
            auto converted = convert(value, depth + 1);
            if (converted) {
                object[key] = std::move(*converted);
            }
            return converted.has_value();
        });
        if (!whole) {
            return std::nullopt;
        }
        return object;
    }
    default:
        return std::nullopt;
    }
}

} // namespace

std::expected<json::Value, std::string> parseInfoPlist(std::string_view bytes) {
    if (bytes.empty()) {
        return std::unexpected("the Info.plist is empty");
    }
    if (bytes.size() > maximumInfoPlistBytes) {
        return std::unexpected(fmt::format("the Info.plist is larger than {} KiB ({} bytes)",
                                           maximumInfoPlistBytes >> 10, bytes.size()));
    }
    // Checked within the same depth before its tree is built, so the conversion below never meets a
    // value deeper than it takes.
    auto root = plist::readPropertyList(bytes, plist::PlistLimits{.maximumBytes = maximumInfoPlistBytes,
                                                                  .maximumDepth = kMaximumPlistDepth,
                                                                  .maximumValues = kMaximumPlistValues,
                                                                  .maximumAsides = kMaximumPlistAsides});
    if (!root) {
        return std::unexpected("the Info.plist cannot be read: " + root.error());
    }
    if (plist_get_node_type(root->get()) != PLIST_DICT) {
        return std::unexpected("the Info.plist is not a property-list dictionary");
    }
    auto converted = convert(root->get(), 0);
    if (!converted) {
        return std::unexpected("the Info.plist holds a value that cannot be read");
    }
    return std::move(*converted);
}

} // namespace quenlith::platform::codesign
