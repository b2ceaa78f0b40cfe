#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fs/unique_fd.hpp"
#include "storage/quenlith_strict_json.hpp"
#include "storage/quenlith_update_security_error.hpp"

namespace quenlith::storage {

struct QuenlithProtectionPackageDescriptor {
    std::int64_t bytes = 0;
    std::string sha256; // 64 lowercase hexadecimal characters
    friend bool operator==(const QuenlithProtectionPackageDescriptor&,
                           const QuenlithProtectionPackageDescriptor&) = default;
};

// The range of policy-protocol versions the components accept.
struct QuenlithProtectionProtocolDescriptor {
    std::int64_t major = 0;
    std::int64_t minimumMinor = 0;
    std::int64_t maximumMinor = 0;
    friend bool operator==(const QuenlithProtectionProtocolDescriptor&,
                           const QuenlithProtectionProtocolDescriptor&) = default;
};

struct QuenlithProtectionComponentsDescriptor {
    std::int64_t schema = 0;
    std::int64_t componentSet = 0;
    std::int64_t serviceBuild = 0;
    std::string daemonSHA256;
    std::string launchdPlistSHA256;
    QuenlithProtectionPackageDescriptor installPackage;
    QuenlithProtectionPackageDescriptor removalPackage;
    QuenlithProtectionProtocolDescriptor policyProtocol;
    std::vector<std::int64_t> acceptedPolicySchemas;
    friend bool operator==(const QuenlithProtectionComponentsDescriptor&,
                           const QuenlithProtectionComponentsDescriptor&) = default;
};

struct QuenlithProtectionComponentsCandidate {
    QuenlithProtectionComponentsDescriptor descriptor;
    std::filesystem::path descriptorURL;
    std::filesystem::path installPackageURL;
    std::filesystem::path removalPackageURL;
    friend bool operator==(const QuenlithProtectionComponentsCandidate&,
                           const QuenlithProtectionComponentsCandidate&) = default;
};

// Proves that a candidate application's "Contents/Resources/PolicyMaintenance" holds exactly the
// descriptor and the two protection packages, that the descriptor is canonical and valid, and that
// both packages have the size and digest it names, reading every file through a descriptor that
// cannot be swapped, followed through a link, grown or rewritten underneath the reader.
struct QuenlithProtectionComponentsVerifier {
    using Error = QuenlithUpdateSecurityError;
    template <class T>
    using Result = std::expected<T, Error>;

    static constexpr std::string_view descriptorFilename = "ProtectionComponents.json";
    static constexpr std::string_view resourceSubdirectory = "Contents/Resources/PolicyMaintenance";
    static constexpr std::string_view installPackageFilename = "Install Quenlith Protection.pkg";
    static constexpr std::string_view removalPackageFilename = "Remove Quenlith Protection.pkg";
    static constexpr std::int64_t maximumDescriptorBytes = 65536;
    static constexpr std::int64_t maximumPackageBytes = 268435456;
    static constexpr std::int64_t maximumBuild = 2147483647;
    static constexpr std::int64_t maximumProtocolValue = 65535;
    static constexpr std::size_t maximumAcceptedPolicySchemas = 32;

    // One open regular file and the status taken right after opening; every read starts again at
    // offset 0 and is compared against that status.
    class StableRegularFile {
    public:
        static Result<StableRegularFile> open(const std::filesystem::path& path, uid_t expectedOwner,
                                              std::int64_t maximumBytes);
        // The whole content.
        Result<std::string> read();
        // Size recorded at opening and SHA-256 of the content, without keeping the content.
        Result<QuenlithProtectionPackageDescriptor> byteDescriptor();

    private:
        StableRegularFile(platform::fs::UniqueFd fd, const struct stat& status) : fd_(std::move(fd)), status_(status) {}
        // Content (when captured) and lowercase hexadecimal digest.
        Result<std::pair<std::string, std::string>> consume(bool captureBytes);
        platform::fs::UniqueFd fd_;
        struct stat status_ {};
    };

    using PayloadCheck = std::function<Result<void>(const QuenlithProtectionComponentsDescriptor&,
                                                    const std::filesystem::path& installPackage,
                                                    const std::filesystem::path& removalPackage)>;

    static Result<QuenlithProtectionComponentsCandidate> load(const std::filesystem::path& candidateApplication,
                                                              const PayloadCheck& verifyPayloads = {});
    static Result<QuenlithProtectionComponentsDescriptor> verify(std::string_view bytes);

    // Shared with the product identity: the directory check and the value rules (each rule answers
    // no value when the value breaks it).
    static Result<struct stat> directoryMetadata(const std::filesystem::path& path,
                                                 std::optional<uid_t> expectedOwner);
    static std::optional<std::int64_t> integer(const JSONValue& value, std::int64_t minimum, std::int64_t maximum);
    static bool isDigest(const JSONValue& value);
    static std::optional<QuenlithProtectionPackageDescriptor> package(const JSONValue& value);
    static std::optional<QuenlithProtectionProtocolDescriptor> protocolDescriptor(const JSONValue& value);
    static std::optional<std::vector<std::int64_t>> acceptedSchemas(const JSONValue& value);
};

} // namespace quenlith::storage
