#pragma once

#include <sys/types.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "platform/codesign/code_signing.hpp"
#include "platform/codesign/signer.hpp"
#include "platform/codesign/signing_identity.hpp"
#include "support/temp_root.hpp"
#include "support/text_file.hpp"

namespace quenlith::platform::codesign {
// Readable names in test failures.
inline void PrintTo(CodeSigningErrorCode code, std::ostream* out) { *out << codeSigningErrorName(code); }
} // namespace quenlith::platform::codesign

namespace quenlith::testing::codesign {

namespace cs = platform::codesign;
using testing::readText;

inline constexpr const char* kTeam = "7QK2M5ZR9W";

// "anchor apple generic and certificate leaf[subject.OU] = "7QK2M5ZR9W" and identifier "<id>"".
std::string productRequirement(const std::string& identifier);

// A temporary root with its own trust anchor in its trust file and an identity of the product's team.
class SigningFixture {
public:
    SigningFixture();

    const std::filesystem::path& root() const { return root_.path(); }
    platform::layout::Layout layout() const { return root_.layout(); }
    cs::CodeSigning signing() const { return cs::CodeSigning(root_.layout()); }

    const cs::AnchorKey& anchor() const { return anchor_; }
    const cs::SigningIdentity& identity() const { return identity_; }
    // Another identity of the trusted anchor.
    cs::SigningIdentity issue(const std::string& team, cs::CertificateKind kind = cs::CertificateKind::developerIDApplication) const;

    // A copy of the test probe program (an ELF executable) at `path`, unsigned, mode 0755.
    void copyProbe(const std::filesystem::path& path) const;
    // An unsigned bundle "<name>.app" below root()/opt: Info.plist naming "<name>" as executable and
    // `bundleIdentifier`, the probe as main executable, two resources and a helper executable.
    std::filesystem::path makeBundle(const std::string& name, const std::string& bundleIdentifier) const;

    void sign(const std::filesystem::path& path, const std::string& identifier) const;
    void sign(const std::filesystem::path& path, const std::string& identifier, const cs::SigningIdentity& identity) const;

private:
    TempRoot root_;
    cs::AnchorKey anchor_;
    cs::SigningIdentity identity_;
};

// File helpers.
void writeFile(const std::filesystem::path& path, const std::string& bytes, mode_t mode = 0644);
// Flips one bit of the byte at `offset` (negative: from the end).
void flipByte(const std::filesystem::path& path, long offset);
std::string infoPlistXML(const std::string& executable, const std::string& identifier,
                         const std::string& extraEntries = "");

// A child process running `program` with `arguments`; its standard input is a pipe the test writes
// to. The probe waits for one line there before it executes what its arguments name.
class ProbeProcess {
public:
    ProbeProcess(const std::filesystem::path& program, std::vector<std::string> arguments);
    ~ProbeProcess();
    ProbeProcess(const ProbeProcess&) = delete;
    ProbeProcess& operator=(const ProbeProcess&) = delete;
    pid_t pid() const { return pid_; }
    void nextLine() const;
    // Waits (bounded) until the process runs `program`; the process gets there by itself.
    bool runs(const std::filesystem::path& program) const;

private:
    pid_t pid_ = -1;
    int input_ = -1;
};

// Runs a program with the environment `environment` (NAME=value), answers its exit status and its
// standard output and error together.
struct ToolResult {
    int status = -1;
    std::string output;
};
ToolResult runTool(const std::vector<std::string>& arguments, const std::vector<std::string>& environment);

} // namespace quenlith::testing::codesign
