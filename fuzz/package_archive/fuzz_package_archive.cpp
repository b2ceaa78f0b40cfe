// Installer packages come from download caches and removal stages: any bytes are read as a package
// (trailer, signature, xar archive, Scripts) without crashing, and nothing the reader hands on ever
// names a path outside the scripts folder or a link.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "platform/packages/byte_source.hpp"
#include "platform/packages/package_info.hpp"
#include "platform/packages/package_reader.hpp"
#include "platform/packages/package_signature.hpp"
#include "platform/packages/signed_package.hpp"
#include "platform/packages/xar_archive.hpp"
#include "platform/text/relative_path.hpp"

namespace pk = quenlith::platform::packages;

namespace {

bool isSafe(std::string_view path) {
    return quenlith::platform::text::isSafeRelativePath(path);
}

// Checks what the reader hands on.
class Checker final : public pk::PackageVisitor {
public:
    // Only the size is enforced: the parse result is dropped and success returned, so malformed
    // package information does not stop the reader before it reaches the scripts.
    std::expected<void, pk::PackageError> packageInfo(std::string_view bytes) override {
        if (bytes.size() > pk::kMaximumPackageInfoBytes) {
            std::abort();
        }
        (void)pk::parsePackageInfo(bytes);
        return {};
    }
    std::expected<void, pk::PackageError> directory(const pk::ScriptsEntry& entry) override {
        admit(entry);
        // The folder is recorded after admit has passed it, and later entries beneath it depend on
        // this record.
        folders_.insert(entry.path);
        return {};
    }
    std::expected<void, pk::PackageError> beginFile(const pk::ScriptsEntry& entry) override {
        admit(entry);
        remaining_ = entry.size;
        return {};
    }
    std::expected<void, pk::PackageError> fileData(std::string_view chunk) override {
        // Chunks may split a file anywhere, but their sum may not exceed the size announced in
        // beginFile. Testing before subtracting matters, as the unsigned remainder would otherwise
        // wrap to a huge allowance.
        if (chunk.size() > remaining_) {
            std::abort();
        }
        remaining_ -= chunk.size();
        return {};
    }
    std::expected<void, pk::PackageError> endFile() override { return {}; }

private:
    // Holds folders and files alike, so a file cannot reuse a folder's path either.
    std::set<std::string> seen_;
    std::set<std::string> folders_;
    std::uint64_t remaining_ = 0;

    // Parents must come before their children: "a/b/c" passes only once "a/b" has been reported as
    // a directory, while "a" has no slash and needs no parent. The mode limit leaves just the nine
    // permission bits, so 04755 (set-user-ID) aborts.
    void admit(const pk::ScriptsEntry& entry) {
        const auto slash = entry.path.rfind('/');
        if (!isSafe(entry.path) || entry.mode > 0777 || !seen_.insert(entry.path).second ||
            (slash != std::string::npos && !folders_.contains(entry.path.substr(0, slash)))) {
            std::abort();
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const pk::MemoryBytes package(std::string_view(reinterpret_cast<const char*>(data), size));
    auto parts = pk::locatePackageParts(package);
    if (!parts) {
        return 0;
    }
    if (parts->archiveSize > size) {
        std::abort();
    }
    if (parts->signatureDocument) {
        if (auto signature = pk::parsePackageSignature(*parts->signatureDocument)) {
            // A signature that parses must write back to the very bytes it was read from.
            if (pk::packageSignatureDocument(*signature) != *parts->signatureDocument) {
                std::abort();
            }
            // Nothing verifies without an anchor.
            if (pk::verifyPackageSignature(*signature, {})) {
                std::abort();
            }
        }
    }
    const pk::LeadingBytes archive(package, parts->archiveSize);
    (void)pk::listXarEntries(archive);
    // A new Checker for each input keeps paths from one run from counting as duplicates in the
    // next. The reader may refuse the archive, so its result is dropped; the callbacks do the
    // checking, within 16 MiB and 1000 entries.
    Checker checker;
    (void)pk::readPackageArchive(archive, checker, pk::ExpansionLimits{.maximumBytes = 16 << 20, .maximumEntries = 1000});
    return 0;
}
