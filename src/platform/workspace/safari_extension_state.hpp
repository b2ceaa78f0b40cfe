#pragma once

#include <functional>
#include <optional>
#include <string>

namespace quenlith::platform::workspace {

// The system's view of the product's Safari extension: whether it is enabled, the status message
// that asks it to connect, and its settings page. Safari does not run on Linux, so the stand-in knows
// no state and reports no error, delivers nothing and opens nothing.
class SafariExtensionState {
public:
    // (enabled flag or none, error text or none).
    using StateCompletion = std::function<void(std::optional<bool> enabled, std::optional<std::string> error)>;

    virtual ~SafariExtensionState() = default;
    // Asks for the extension's state; `completion` runs once, on any thread.
    virtual void state(const std::string& extensionIdentifier, StateCompletion completion) {
        (void)extensionIdentifier;
        completion(std::nullopt, std::nullopt);
    }
    // Sends a message without user information; an error text when it could not be delivered.
    virtual std::optional<std::string> sendMessage(const std::string& name, const std::string& extensionIdentifier) {
        (void)name;
        (void)extensionIdentifier;
        return std::nullopt;
    }
    // Shows Safari's settings for the extension; true when no error was reported.
    virtual bool showPreferences(const std::string& extensionIdentifier) {
        (void)extensionIdentifier;
        return false;
    }
};

} // namespace quenlith::platform::workspace
