#pragma once

#include <string_view>

namespace quenlith::browser {

// The product's own code at the ends of the browser socket and the identities it admits. Paths are
// canonical (product) paths; the Layout maps them.
namespace BrowserProductCode {

// The team of the product's Developer ID signature.
inline constexpr std::string_view teamIdentifier = "7QK2M5ZR9W";

inline constexpr std::string_view runtimeIdentifier = "com.quenlith.runtime";
inline constexpr std::string_view runtimeExecutable =
    "/Library/Application Support/Quenlith Runtime/QuenlithRuntime.app/Contents/MacOS/QuenlithRuntime";
inline constexpr std::string_view safariExtensionIdentifier = "com.quenlith.app.SafariWebExtension";
inline constexpr std::string_view safariExtensionExecutable =
    "/Applications/Quenlith.app/Contents/PlugIns/Quenlith Safari Web Extension.appex/Contents/MacOS/"
    "Quenlith Safari Web Extension";
inline constexpr std::string_view nativeHostIdentifier = "com.quenlith.app.native-host";
inline constexpr std::string_view nativeHostExecutable = "/Applications/Quenlith.app/Contents/Helpers/QuenlithNativeHost";
inline constexpr std::string_view applicationBundle = "/Applications/Quenlith.app";

// The product extension as the browsers name it to the native host: its Chromium origin (the store
// identifier between the scheme and the final slash) and its Firefox add-on identifier. The manifests
// the application installs name the same two.
inline constexpr std::string_view chromiumExtensionOrigin = "chrome-extension://bfhjnpacemokgbdhfjlnpcaemokigbdf/";
inline constexpr std::string_view firefoxAddonIdentifier = "extension@quenlith.com";

} // namespace BrowserProductCode
} // namespace quenlith::browser
