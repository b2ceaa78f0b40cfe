/*
 * Builds the interface description from the header's constants; the reply is declared with
 * `bytes(true)` because it may carry no bytes.
 */
#include "engine/quenlith_engine_xpc.hpp"

namespace quenlith::engine {

platform::xpc::InterfaceDescription QuenlithEngineXPC::interface() {
    using platform::xpc::ArgumentDescription;
    return platform::xpc::InterfaceDescription(
        std::string(protocolName),
        {{std::string(prepareSelector), ArgumentDescription::bytes(), ArgumentDescription::bytes(true)}});
}

} // namespace quenlith::engine
