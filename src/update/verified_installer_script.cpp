/*
 * Builds, as text, the zsh script that checks and installs a package as root, and the
 * administrator script around it. installationCommand validates its inputs and puts the zsh script
 * together, installerShellCommand makes it one quoted argument of a shell started with a bare
 * environment, and wrapper places that command behind the administrator prompt and turns its exit
 * status into a result word. Nothing here runs the scripts, and no state is kept between calls.
 * Escaping is layered, for the shell first and for the administrator script last, and that order
 * must stay.
 */
#include "update/verified_installer_script.hpp"

#include <unistd.h>

#include <array>
#include <vector>

#include "platform/crypto/sha256.hpp"
#include "platform/layout/layout_environment.hpp"

#ifndef QUENLITH_ZSH_MODULE_FOLDER
// Joined to neighbouring string literals, so an override must be a string literal itself. It
// stands unquoted in the script, where the running zsh adds its own version as the last part of
// the path.
#define QUENLITH_ZSH_MODULE_FOLDER "/usr/lib/zsh"
#endif

namespace quenlith::update::QuenlithPackageUpdate {
namespace {

using storage::QuenlithUpdateSecurityError;

constexpr std::int64_t kMaximumPackageBytes = 4294967296;
// Must stay equal to the bs value spelled out in the script's dd line, because the block count is
// worked out from this one.
constexpr std::int64_t kCopyBlockBytes = 1048576;

constexpr std::string_view kPrivateCopyTemplate = "Quenlith-pkg.XXXXXXXX";

// Checked after a removal, in this order; the last two only when the scope removes the product.
constexpr std::array<std::string_view, 5> kRemovedPaths{
    "/Library/PrivilegedHelperTools/com.quenlith.policyd",
    "/Library/LaunchDaemons/com.quenlith.policyd.plist",
    "/Library/Application Support/Quenlith",
    "/Applications/Quenlith.app",
    "/Library/Application Support/Quenlith Runtime",
};
// Order matters here too: a removal that keeps the product handles only the first two entries, so
// product receipts belong after them.
constexpr std::array<std::string_view, 4> kForgottenReceipts{
    "com.quenlith.pkg.policy-service",
    "com.quenlith.pkg.policy-removal",
    "com.quenlith.pkg.application",
    "com.quenlith.pkg.product",
};

QuenlithUpdateSecurityError invalidDescriptor() {
    return QuenlithUpdateSecurityError::invalid("The verified installer descriptor is invalid.");
}

// A path or value as one shell word: as it is when it holds only characters the shell takes
// literally, quoted otherwise (a test root with a space, say).
std::string shellWord(std::string_view text) {
    // An empty text does not count as plain, so it comes out as '' and keeps its place as a word
    // instead of vanishing.
    bool plain = !text.empty();
    for (char c : text) {
        const bool literal = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                             c == '.' || c == '_' || c == '-' || c == '+' || c == ',' || c == ':' || c == '@';
        plain = plain && literal;
    }
    return plain ? std::string(text) : shellQuote(text);
}

std::string join(const std::vector<std::string>& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i != 0) {
            text += '\n';
        }
        text += lines[i];
    }
    return text;
}

// The command is escaped here, but the prompt and the success word go between the quotes as they
// are, so they must hold no double quote or backslash. A non-zero exit status of the command
// arrives as errorNumber; -128 is the system's number for a prompt the user cancelled.
std::string wrapper(const std::string& shellCommand, std::string_view prompt, std::string_view success, bool removal) {
    std::vector<std::string> lines{
        "with timeout of " + std::to_string(kAuthorizationTimeoutSeconds) + " seconds",
        "    try",
        "        do shell script " + appleScriptQuote(shellCommand) + " with administrator privileges with prompt \"" +
            std::string(prompt) + "\"",
        "        return \"" + std::string(success) + "\"",
        "    on error messageText number errorNumber",
        "        if errorNumber is -128 then return \"cancelled\"",
    };
    // Only a removal can end with 76, which says that the removal package was installed but a
    // later step failed. Other statuses, 74 from an update's cleanup for one, fall through to
    // "failed".
    if (removal) {
        lines.push_back("        if errorNumber is 76 then return \"finalization-failed\"");
    }
    lines.push_back("        return \"failed\"");
    lines.push_back("    end try");
    lines.push_back("end timeout");
    return join(lines);
}

} // namespace

std::string shellQuote(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped
            // quote added and the quoting reopened: it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

std::string appleScriptQuote(std::string_view text) {
    std::string quoted = "\"";
    for (char c : text) {
        // One pass over the source characters, so the backslashes added here are not doubled
        // again. A script of many lines becomes a literal on a single line.
        switch (c) {
        case '\\':
            quoted += "\\\\";
            break;
        case '"':
            quoted += "\\\"";
            break;
        case '\r':
            quoted += "\\r";
            break;
        case '\n':
            quoted += "\\n";
            break;
        default:
            quoted += c;
        }
    }
    quoted += '"';
    return quoted;
}

std::expected<std::string, QuenlithUpdateSecurityError>
installationCommand(const std::filesystem::path& package, const storage::QuenlithManifestArtifact& artifact,
                    std::uint32_t owner, std::optional<policy::PolicyProductScope> removalScope,
                    const platform::layout::Layout& layout) {
    const std::string& path = package.native();
    // An empty removalScope never equals productUpdate, so updates pass that test. The digest
    // check also matters for the script's syntax, since the digest is inserted there without
    // quotes.
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos || owner == 0 ||
        removalScope == policy::PolicyProductScope::productUpdate || artifact.bytes < 1 ||
        artifact.bytes > kMaximumPackageBytes || !platform::crypto::isSHA256Hex(artifact.sha256)) {
        return std::unexpected(invalidDescriptor());
    }
    const bool removal = removalScope.has_value();
    const std::string quotedPath = shellQuote(path);
    const std::string bytes = std::to_string(artifact.bytes);
    // Tool paths go through the layout and come back as shell words, ready to stand in a command
    // without further quoting.
    auto tool = [&](std::string_view canonical) { return shellWord(layout.tool(canonical).string()); };
    const std::string mktemp = tool("/usr/bin/mktemp");
    const std::string rm = tool("/bin/rm");
    const std::string rmdir = tool("/bin/rmdir");
    const std::string dd = tool("/bin/dd");
    const std::string stat = tool("/usr/bin/stat");
    const std::string openssl = tool("/usr/bin/openssl");
    const std::string pkgutil = tool("/usr/sbin/pkgutil");
    const std::string xar = tool("/usr/bin/xar");
    const std::string chmod = tool("/bin/chmod");
    const std::string xmllint = tool("/usr/bin/xmllint");
    const std::string installer = tool("/usr/sbin/installer");
    const std::string launchctl = tool("/bin/launchctl");
    const std::string privateCopyTemplate =
        shellWord((layout.resolve("/private/tmp") / std::string(kPrivateCopyTemplate)).string());

    // The source is opened once as descriptor 3, without following a link or waiting on a pipe,
    // then tested and copied through that descriptor, so replacing the path later changes nothing.
    // Size, digest and signature are checked on the private copy, which is also what gets
    // installed. Under "set -e" a failed check ends the script, and the EXIT trap, set before
    // copying, removes even a partial copy. dd gets one block beyond the whole ones: 3000000 bytes
    // give 3000000 / 1048576 + 1 = 3 blocks, enough for the remainder and for a file that is too
    // long to fail the size check.
    std::vector<std::string> lines{
        "set -eu",
        "umask 077",
        "export PATH=/usr/bin:/bin:/usr/sbin:/sbin LANG=C LC_ALL=C",
        "module_path=(" QUENLITH_ZSH_MODULE_FOLDER "/$ZSH_VERSION)",
        "zmodload zsh/system",
        "zmodload zsh/stat",
        "sysopen -r -o nonblock,nofollow -u 3 " + quotedPath,
        "zstat -H sourceMetadata -f 3",
        "(( (sourceMetadata[mode] & 8#170000) == 8#100000 && sourceMetadata[uid] == " + std::to_string(owner) +
            " && sourceMetadata[nlink] == 1 && (sourceMetadata[mode] & 8#22) == 0 && sourceMetadata[size] == " + bytes +
            " ))",
        "updateStage=$(" + mktemp + " -d " + privateCopyTemplate + ")",
        "removalInstalled=0",
        "trap '",
        "    installResult=$?",
        "    " + rm + " -f -- \"$updateStage/Quenlith.pkg\" \"$updateStage/PackageInfo\" || installResult=74",
        "    " + rmdir + " -- \"$updateStage\" || installResult=74",
        "    if (( removalInstalled == 1 && installResult != 0 )); then installResult=76; fi",
        "    exit $installResult",
        "' EXIT",
        dd + " bs=1048576 count=" + std::to_string(artifact.bytes / kCopyBlockBytes + 1) +
            " <&3 > \"$updateStage/Quenlith.pkg\" 2>/dev/null",
        "exec 3<&-",
        "[[ $(" + stat + " -c %s \"$updateStage/Quenlith.pkg\") == " + bytes + " ]]",
        "updateDigest=$(" + openssl + " dgst -sha256 -r \"$updateStage/Quenlith.pkg\")",
        "[[ ${updateDigest%% *} == " + artifact.sha256 + " ]]",
        "updateSignature=$(" + pkgutil + " --check-signature \"$updateStage/Quenlith.pkg\")",
        "updateLeaf=0",
        "for updateLine in \"${(@f)updateSignature}\"; do",
        "    if [[ $updateLine == '    1. Developer ID Installer: '*' (" + std::string(kInstallerTeam) +
            ")' ]]; then updateLeaf=$((updateLeaf + 1)); fi",
        "done",
        "(( updateLeaf == 1 ))",
    };
    // A removal package must hold exactly PackageInfo and Scripts, in either order, carry the
    // removal identifier and have no payload. The listing is compared with a text that spans two
    // entries of this vector: join supplies the line feed between the names, so those entries must
    // stay adjacent and without indentation.
    if (removal) {
        for (auto& line : std::vector<std::string>{
                 "updateInventory=$(" + xar + " -tf \"$updateStage/Quenlith.pkg\")",
                 "[[ $updateInventory == $'PackageInfo",
                 "Scripts' || $updateInventory == $'Scripts",
                 "PackageInfo' ]]",
                 xar + " -xf \"$updateStage/Quenlith.pkg\" -C \"$updateStage\" PackageInfo",
                 "[[ -f \"$updateStage/PackageInfo\" && ! -L \"$updateStage/PackageInfo\" ]]",
                 chmod + " 600 \"$updateStage/PackageInfo\"",
                 "[[ $(" + xmllint + " --nonet --xpath 'string(/pkg-info/@identifier)' \"$updateStage/PackageInfo\") == " +
                     std::string(kRemovalPackageIdentifier) + " ]]",
                 "[[ $(" + xmllint + " --nonet --xpath 'count(/pkg-info/payload)' \"$updateStage/PackageInfo\") == 0 ]]",
             }) {
            lines.push_back(std::move(line));
        }
    }
    lines.push_back(installer + " -pkg \"$updateStage/Quenlith.pkg\" -target / >/dev/null 2>&1");
    if (!removal) {
        return join(lines) + "\n\n";
    }
    // Set only after the installer succeeded. From here the trap turns any failing status into 76:
    // a product path still present ends as 76 instead of 1, while a failed installer keeps its own
    // status.
    lines.push_back("removalInstalled=1");
    // A negated command never ends a script under "set -e", so the daemon's absence is required
    // explicitly.
    lines.push_back("! " + launchctl + " print system/com.quenlith.policyd >/dev/null 2>&1 || exit 1");
    const bool removesProduct = policy::removesProduct(*removalScope);
    // The first three paths belong to the policy service; the application and its runtime are
    // checked only when the scope removes them.
    const std::size_t pathCount = removesProduct ? kRemovedPaths.size() : 3;
    for (std::size_t i = 0; i < pathCount; ++i) {
        // Both tests are needed: -e follows links, so a link to a missing target would look absent
        // without -L.
        const std::string quoted = shellQuote(layout.resolve(kRemovedPaths[i]).string());
        lines.push_back("[[ ! -e " + quoted + " && ! -L " + quoted + " ]]");
    }
    const std::size_t receiptCount = removesProduct ? kForgottenReceipts.size() : 2;
    for (std::size_t i = 0; i < receiptCount; ++i) {
        const std::string identifier = shellQuote(kForgottenReceipts[i]);
        // Catching the status with || keeps "set -e" from ending the script when the receipt is
        // missing. Status 0 means present and 1 absent; another status ends the script. After a
        // possible --forget the query runs again and must give 1.
        const std::string query = "receiptStatus=0; " + pkgutil + " --pkg-info " + identifier +
                                  " >/dev/null 2>&1 || receiptStatus=$?";
        lines.push_back(query);
        lines.push_back("if (( receiptStatus == 0 )); then " + pkgutil + " --forget " + identifier +
                        " >/dev/null; elif (( receiptStatus != 1 )); then exit $receiptStatus; fi");
        lines.push_back(query);
        lines.push_back("(( receiptStatus == 1 ))");
    }
    return join(lines);
}

std::string installerShellCommand(std::string_view script, const platform::layout::Layout& layout) {
    std::string command = "/usr/bin/env -i PATH=/usr/bin:/bin:/usr/sbin:/sbin LANG=C LC_ALL=C ";
    for (const auto& entry : platform::layout::layoutEnvironment(layout)) {
        // Each entry is quoted whole, so a value with spaces still reaches env as one argument.
        command += shellQuote(entry) + " ";
    }
    command += "/bin/zsh -dfc " + shellQuote(script);
    return command;
}

std::expected<std::string, QuenlithUpdateSecurityError>
authorizationScript(const std::filesystem::path& package, const storage::QuenlithManifestArtifact& artifact,
                    std::uint32_t owner, const platform::layout::Layout& layout) {
    auto script = installationCommand(package, artifact, owner, std::nullopt, layout);
    if (!script) {
        return std::unexpected(script.error());
    }
    return wrapper(installerShellCommand(*script, layout), kUpdatePrompt, "installed", false);
}

std::expected<std::string, QuenlithUpdateSecurityError>
removalAuthorizationScript(const std::filesystem::path& package, const storage::QuenlithManifestArtifact& artifact,
                           policy::PolicyProductScope scope, const platform::layout::Layout& layout) {
    // For a process running as root this passes owner 0, which installationCommand refuses.
    return removalAuthorizationScript(package, artifact, scope, layout, static_cast<std::uint32_t>(::getuid()));
}

std::expected<std::string, QuenlithUpdateSecurityError>
removalAuthorizationScript(const std::filesystem::path& package, const storage::QuenlithManifestArtifact& artifact,
                           policy::PolicyProductScope scope, const platform::layout::Layout& layout, std::uint32_t owner) {
    // Tested here first to give its own message; installationCommand would refuse the same scope
    // as an invalid descriptor.
    if (scope == policy::PolicyProductScope::productUpdate) {
        return std::unexpected(QuenlithUpdateSecurityError::invalid("Invalid removal scope."));
    }
    auto script = installationCommand(package, artifact, owner, scope, layout);
    if (!script) {
        return std::unexpected(script.error());
    }
    return wrapper(installerShellCommand(*script, layout), kRemovalPrompt, "removed", true);
}

} // namespace quenlith::update::QuenlithPackageUpdate
