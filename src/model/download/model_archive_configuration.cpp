/*
 * Describes the model archive to download and the two files expected from it, and hands out its
 * address only if it can be fetched. The address and the three digests are fixed at compile time,
 * each replaceable by its own build definition. The byte counts are written in the code, so a pack
 * of other sizes needs an edit here as well as new definitions.
 */
#include "model/download/model_archive_configuration.hpp"

#include "model/wrapper/model_catalog.hpp"
#include "platform/http/http_client.hpp"

// Values supplied by the build once a Linux pack is published; until then they fail closed.
#ifndef QUENLITH_MODEL_PACK_URL
#define QUENLITH_MODEL_PACK_URL "https://assets.quenlith.invalid/background-assets/QuenlithModel"
#endif
#ifndef QUENLITH_MODEL_PACK_SHA256
#define QUENLITH_MODEL_PACK_SHA256 "0000000000000000000000000000000000000000000000000000000000000000"
#endif
#ifndef QUENLITH_MODEL_FILE_SHA256
#define QUENLITH_MODEL_FILE_SHA256 "0000000000000000000000000000000000000000000000000000000000000000"
#endif
#ifndef QUENLITH_MODEL_PROJECTOR_SHA256
#define QUENLITH_MODEL_PROJECTOR_SHA256 "0000000000000000000000000000000000000000000000000000000000000000"
#endif

namespace quenlith::model {

ModelArchiveConfiguration ModelArchiveConfiguration::production() {
    ModelArchiveConfiguration configuration;
    configuration.archiveName = "QuenlithModel-1.0.0.aar";
    configuration.defaultURL = QUENLITH_MODEL_PACK_URL;
    configuration.archiveBytes = 3'136'057'974;
    configuration.archiveSHA256 = QUENLITH_MODEL_PACK_SHA256;
    // The two sizes add up to 3,333,461,920 bytes, more than archiveBytes, so neither figure can
    // be derived from the other.
    configuration.specs = {
        {std::string(ModelCatalog::visionModelFile), QUENLITH_MODEL_FILE_SHA256, 2'497'281'664},
        {std::string(ModelCatalog::visionMmprojFile), QUENLITH_MODEL_PROJECTOR_SHA256, 836'180'256},
    };
    configuration.rangeBytes = 16 * 1024 * 1024;
    return configuration;
}

// The check runs on each call against the current defaultURL, so a changed address is judged
// afresh; callers must handle the empty result.
std::optional<std::string> ModelArchiveConfiguration::archiveURL() const {
    if (!platform::http::isFetchableURL(defaultURL)) {
        return std::nullopt;
    }
    return defaultURL;
}

} // namespace quenlith::model
