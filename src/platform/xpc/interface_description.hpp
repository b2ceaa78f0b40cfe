#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quenlith::platform::xpc {

// What one argument or reply of a remote call may be.
struct ArgumentDescription {
    enum class Kind {
        object,  // an archived object of exactly `className`
        text,    // a text object
        boolean, // a boolean
        bytes,   // a data object (byte string)
    };
    Kind kind = Kind::object;
    std::string className; // runtime class name, for Kind::object only
    bool mayBeAbsent = false; // a null value is admitted too

    static ArgumentDescription object(std::string_view runtimeClassName, bool mayBeAbsent = false);
    static ArgumentDescription text();
    static ArgumentDescription boolean();
    static ArgumentDescription bytes(bool mayBeAbsent = false);

    // True when `value` is what this description admits. An archived object of any other class
    // (a subclass or a base class included) is not admitted.
    bool admits(const nlohmann::json& value) const;

    friend bool operator==(const ArgumentDescription&, const ArgumentDescription&) = default;
};

// One method of a remote-call protocol: a selector taking one request and answering one reply.
struct MethodDescription {
    std::string selector;
    ArgumentDescription request;
    ArgumentDescription reply;
    friend bool operator==(const MethodDescription&, const MethodDescription&) = default;
};

// A remote-call protocol under its runtime name, with the methods of the protocols it adopts first
// and then its own, each list in its declared order.
class InterfaceDescription {
public:
    InterfaceDescription(std::string protocolName, std::vector<MethodDescription> methods)
        : protocolName_(std::move(protocolName)), methods_(std::move(methods)) {}

    const std::string& protocolName() const { return protocolName_; }
    const std::vector<MethodDescription>& methods() const { return methods_; }
    // The method of `selector`, or null when the protocol has none.
    const MethodDescription* method(std::string_view selector) const;

    friend bool operator==(const InterfaceDescription&, const InterfaceDescription&) = default;

private:
    std::string protocolName_;
    std::vector<MethodDescription> methods_;
};

} // namespace quenlith::platform::xpc
