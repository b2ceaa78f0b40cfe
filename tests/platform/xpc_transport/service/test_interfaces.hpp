#pragma once

#include "platform/xpc/interface_description.hpp"

namespace quenlith::testing::xpc {

namespace x = platform::xpc;

inline constexpr const char* kBlobClass = "_TtC20com_quenlith_policyd8TestBlob";

// What the test service exports.
inline x::InterfaceDescription serviceInterface() {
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
    return x::InterfaceDescription(
        "_TtP20com_quenlith_policyd14TestServiceXPC_",
        {{"size:withReply:", x::ArgumentDescription::text(), x::ArgumentDescription::text()},
         {"unknown:withReply:", x::ArgumentDescription::text(), x::ArgumentDescription::text()}});
}

} // namespace quenlith::testing::xpc
