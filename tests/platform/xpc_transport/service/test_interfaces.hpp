/*
 * Builds the payload and the interface descriptions that the transport tests share between the two
 * ends of a connection. Each entry gives a selector, then what its argument is, then what its
 * reply is. The test service exports serviceInterface and sets clientInterface as its remote one,
 * while a client sets serviceInterface as remote, so a change here reaches both ends at once.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/xpc/archive.hpp"
#include "platform/xpc/interface_description.hpp"

namespace quenlith::testing::xpc {

namespace x = platform::xpc;

inline constexpr const char* kBlobClass = "_TtC20com_quenlith_policyd8TestBlob";

// A blob of `bytes` bytes, the argument of "size:withReply:".
inline x::ArchiveValue blob(std::size_t bytes) {
    x::ArchiveValue object = x::ArchiveValue::object();
    object["class"] = kBlobClass;
    object["keys"] = x::ArchiveValue::object();
    // The test service reads the length back from this same path, "keys" then "data", so blob(3)
    // is answered with "3"; a value there that is not binary counts as 0.
    object["keys"]["data"] = x::ArchiveValue::binary(std::vector<std::uint8_t>(bytes, 0x5a));
    return object;
}

// What the test service exports.
inline x::InterfaceDescription serviceInterface() {
    // A selector added here also needs a branch in the test service's handleCall, which leaves
    // unmatched ones unanswered.
    return x::InterfaceDescription(
        "_TtP20com_quenlith_policyd14TestServiceXPC_",
        {
            {"echo:withReply:", x::ArgumentDescription::text(), x::ArgumentDescription::text()},
            {"delayedEcho:withReply:", x::ArgumentDescription::text(), x::ArgumentDescription::text()},
            {"size:withReply:", x::ArgumentDescription::object(kBlobClass), x::ArgumentDescription::text()},
            {"callBack:withReply:", x::ArgumentDescription::text(), x::ArgumentDescription::text()},
            {"never:withReply:", x::ArgumentDescription::text(), x::ArgumentDescription::text()},
            {"dropReply:withReply:", x::ArgumentDescription::text(), x::ArgumentDescription::text()},
        });
}

// What a client exports for the service to call back.
inline x::InterfaceDescription clientInterface() {
    return x::InterfaceDescription("_TtP20com_quenlith_policyd13TestClientXPC_",
                                   {{"ping:withReply:", x::ArgumentDescription::text(), x::ArgumentDescription::text()}});
}

// The same selectors as an older client might describe them: "size:withReply:" taking a text.
inline x::InterfaceDescription mismatchedServiceInterface() {
    // Keeps the protocol name of serviceInterface, so the descriptions differ in their selectors
    // alone.
    return x::InterfaceDescription(
        "_TtP20com_quenlith_policyd14TestServiceXPC_",
        {{"size:withReply:", x::ArgumentDescription::text(), x::ArgumentDescription::text()},
         {"unknown:withReply:", x::ArgumentDescription::text(), x::ArgumentDescription::text()}});
}

} // namespace quenlith::testing::xpc
