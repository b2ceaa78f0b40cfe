#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quenlith::model {

// One file of the model pack: a plain file name, its SHA-256 (64 lowercase hexadecimal characters)
// and its exact size.
struct ModelFileSpec {
    std::string file;
    std::string sha256;
    std::int64_t bytes = 0;
    friend bool operator==(const ModelFileSpec&, const ModelFileSpec&) = default;
};

// What the model pack is and where it comes from, as one value: production() is the published pack;
// tests describe a fixture pack of their own.
struct ModelArchiveConfiguration {
    std::string archiveName;
    std::string defaultURL;        // https, path "/background-assets/QuenlithModel"
    std::int64_t archiveBytes = 0; // the exact size of the archive
    std::string archiveSHA256;
    std::vector<ModelFileSpec> specs; // ModelDownloadCatalog.specs: processed in this order
    std::int64_t rangeBytes = 16 * 1024 * 1024;

    // The pack as published. Until a Linux pack is published its three digests are values no file
    // has, so every download ends with the integrity message instead of installing anything.
    static ModelArchiveConfiguration production();

    // defaultURL when it is a URL the transport fetches (https with a host), otherwise none.
    std::optional<std::string> archiveURL() const;

    friend bool operator==(const ModelArchiveConfiguration&, const ModelArchiveConfiguration&) = default;
};

} // namespace quenlith::model
