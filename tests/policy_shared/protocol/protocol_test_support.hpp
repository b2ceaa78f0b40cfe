#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/xpc/archive.hpp"
#include "support/protocol_values.hpp"

namespace quenlith::policy::testing {

using platform::xpc::ArchiveValue;

// The object after a full trip: archive, CBOR bytes, decoded archive, typed decoding.
template <platform::xpc::Archivable T>
std::optional<T> roundTrip(const T& object) {
    return platform::xpc::unarchivedObject<T>(platform::xpc::archivedData(object));
}

// Decodes an (edited) archive after passing it through CBOR, as a peer would receive it.
template <platform::xpc::Archivable T>
std::optional<T> decodeArchive(const ArchiveValue& archive) {
    const auto received = platform::xpc::decodeCBOR(platform::xpc::encodeCBOR(archive));
    if (!received) {
        ADD_FAILURE() << "edited archive no longer CBOR: " << received.error().message;
        return std::nullopt;
    }
    return platform::xpc::unarchive<T>(*received);
}

// One row of an edit table: an edit of the archive's keys and what decoding must give.
template <class T>
struct ArchiveEdit {
    std::string name;
    std::function<void(ArchiveValue& keys)> edit;
    // Empty: decoding answers no object. Otherwise checks the decoded object.
    std::function<void(const T&)> check;
};

template <class T>
ArchiveEdit<T> refused(std::string name, std::function<void(ArchiveValue&)> edit) {
    return {std::move(name), std::move(edit), {}};
}

template <class T>
ArchiveEdit<T> decodes(std::string name, std::function<void(ArchiveValue&)> edit, std::function<void(const T&)> check) {
    return {std::move(name), std::move(edit), std::move(check)};
}

inline std::function<void(ArchiveValue&)> drop(std::string key) {
    return [key](ArchiveValue& keys) { keys.erase(key); };
}

inline std::function<void(ArchiveValue&)> set(std::string key, ArchiveValue value) {
    return [key, value](ArchiveValue& keys) { keys[key] = value; };
}

template <platform::xpc::Archivable T>
void checkEdits(const T& original, const std::vector<ArchiveEdit<T>>& table) {
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        ArchiveValue archive = platform::xpc::archive(original);
        row.edit(archive["keys"]);
        const auto decoded = decodeArchive<T>(archive);
        if (!row.check) {
            EXPECT_FALSE(decoded.has_value());
        } else {
            ASSERT_TRUE(decoded.has_value());
            row.check(*decoded);
        }
    }
}

using ::quenlith::testing::kDigest;
using ::quenlith::testing::kUUID;
using ::quenlith::testing::utf8Text;

} // namespace quenlith::policy::testing
