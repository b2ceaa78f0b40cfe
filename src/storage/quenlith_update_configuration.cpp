/*
 * Supplies the update settings that the build passes in as macros, with defaults for those left
 * undefined. Each accessor builds its value on the first call and returns the same reference from
 * then on.
 */
#include "storage/quenlith_update_policies.hpp"

// Values supplied by the build (see this folder's CMakeLists.txt).
#ifndef QUENLITH_UPDATE_SIGNING_PUBLIC_KEY
#define QUENLITH_UPDATE_SIGNING_PUBLIC_KEY ""
#endif
#ifndef QUENLITH_PACKAGE_CERTIFICATE_SHA256
#define QUENLITH_PACKAGE_CERTIFICATE_SHA256 ""
#endif
#ifndef QUENLITH_UPDATE_ENDPOINT
#define QUENLITH_UPDATE_ENDPOINT "https://update.quenlith.invalid"
#endif
#ifndef QUENLITH_DOWNLOAD_PAGE
#define QUENLITH_DOWNLOAD_PAGE "https://quenlith.invalid/download"
#endif

namespace quenlith::storage {

const std::map<std::string, std::string>& QuenlithUpdateTrustAnchors::embeddedPublicKeysBase64() {
    // The map is never deleted, so the reference stays usable even while other statics are
    // destroyed at exit.
    static const std::map<std::string, std::string>& keys =
        *new std::map<std::string, std::string>{{"quenlith-2026", QUENLITH_UPDATE_SIGNING_PUBLIC_KEY}};
    return keys;
}

const std::string& QuenlithUpdatePolicy::certificateSHA256() {
    static const std::string& value = *new std::string(QUENLITH_PACKAGE_CERTIFICATE_SHA256);
    return value;
}

const std::string& QuenlithUpdatePolicy::updateEndpoint() {
    static const std::string& value = *new std::string([] {
        std::string v = QUENLITH_UPDATE_ENDPOINT;
        // Strips every trailing slash, so "host//" becomes "host" and a path with a leading slash
        // can be appended without doubling it. The empty test guards `back()`.
        while (!v.empty() && v.back() == '/') {
            v.pop_back();
        }
        return v;
    }());
    return value;
}

const std::string& QuenlithUpdatePolicy::downloadPage() {
    static const std::string& value = *new std::string(QUENLITH_DOWNLOAD_PAGE);
    return value;
}

} // namespace quenlith::storage
