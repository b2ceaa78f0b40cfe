#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/codesign/signing_identity.hpp"
#include "platform/layout/layout.hpp"
#include "platform/packages/package_error.hpp"
#include "support/temp_root.hpp"

namespace quenlith::platform::packages {
// Readable names in test failures.
inline void PrintTo(PackageErrorCode code, std::ostream* out) { *out << packageErrorName(code); }
} // namespace quenlith::platform::packages

// How tests make installer packages: a temporary root whose trust file names a test anchor, a
// Developer ID Installer identity of the product's team certified by it, packages built and signed
// through the library (as quenlith-pkgbuild does), and crafted archives for the refusals.
namespace quenlith::testing::packages {

namespace cs = platform::codesign;

inline constexpr const char* kTeam = "7QK2M5ZR9W";

// The folder the build puts the stand-in tools in.
std::filesystem::path buildToolFolder();

// One entry of a scripts folder: a file with its content and mode, or a folder (path ending in "/").
struct ScriptsFile {
    std::string path;
    std::string content;
    mode_t mode = 0644;
};
void writeScriptsFolder(const std::filesystem::path& folder, const std::vector<ScriptsFile>& files);

void writeFile(const std::filesystem::path& path, const std::string& bytes, mode_t mode = 0644);

struct ToolResult {
    int status = -1;
    std::string output; // standard output and error together
};

class PackageFixture {
public:
    // `toolFolder`: where the layout finds the stand-in tools (the build's own by default).
    explicit PackageFixture(std::filesystem::path toolFolder = buildToolFolder());

    const std::filesystem::path& root() const { return root_.path(); }
    platform::layout::Layout layout() const { return platform::layout::Layout(root_.path(), toolFolder_); }
    const std::filesystem::path& toolFolder() const { return toolFolder_; }

    const cs::AnchorKey& anchor() const { return anchor_; }
    // "Developer ID Installer: Quenlith Test (7QK2M5ZR9W)".
    const cs::SigningIdentity& installer() const { return installer_; }
    // Another identity certified by the trusted anchor.
    cs::SigningIdentity issue(const std::string& subject, const std::string& team, cs::CertificateKind kind) const;

    // Builds the package `identifier` (version "1.0") of `scripts` at `output`, signed by `identity`
    // (the installer identity when null).
    void build(const std::string& identifier, const std::filesystem::path& scripts, const std::filesystem::path& output,
               const cs::SigningIdentity* identity = nullptr) const;

    // QUENLITH_ROOT, QUENLITH_TOOL_DIR and PATH for the tools.
    std::vector<std::string> environment() const;
    // Runs the stand-in tool `name` of the tool folder with `arguments`.
    ToolResult tool(const std::string& name, const std::vector<std::string>& arguments) const;

private:
    TempRoot root_;
    std::filesystem::path toolFolder_;
    cs::AnchorKey anchor_;
    cs::SigningIdentity installer_;
};

// Crafted archives.
struct RawXarEntry {
    std::string name;
    std::string type = "file"; // "file", "directory", "symlink", ...
    std::string data;
    std::string link; // a symlink's target
};
// A xar archive written byte by byte, with names and types exactly as given (libarchive's writer would
// clean them), uncompressed data and no checksums.
std::string rawXar(const std::vector<RawXarEntry>& entries);

enum class CpioType { file, directory, symlink, hardlink, device };
struct CpioEntry {
    std::string name;
    CpioType type = CpioType::file;
    std::string data;
    std::string link; // symlink target or hard link source
    unsigned mode = 0644;
};
// A gzip cpio ("newc") archive of exactly these entries.
std::string gzipCpio(const std::vector<CpioEntry>& entries);

// A xar archive of these members (name, content), in order, through the library's writer.
std::string xarOf(const std::vector<std::pair<std::string, std::string>>& members);
// The PackageInfo document of `identifier` at version "1.0".
std::string packageInfoOf(const std::string& identifier);
// `archive` with the signature trailer of `identifier` by `identity` appended.
std::string signedPackage(const std::string& archive, const std::string& identifier, const cs::SigningIdentity& identity);

std::string readFile(const std::filesystem::path& path);
// Names in a folder, sorted; empty when it does not exist.
std::vector<std::string> listFolder(const std::filesystem::path& folder);

} // namespace quenlith::testing::packages
