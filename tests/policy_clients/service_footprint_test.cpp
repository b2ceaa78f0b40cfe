/*
 * Checks two judgements about the service's files: that the installed service is authentic, and
 * that it is definitely absent. A complete installation is built in a temporary tree, a case then
 * alters its files, modes, links or signature, and the product's check is run on the result. The
 * absence check takes a list of paths and is tried on an empty tree, with single entries put in
 * and taken out. The two judgements are not opposites: a dangling link at one of the paths makes
 * both false, and a caller must not derive one from the other.
 */
#include <gtest/gtest.h>

#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "identity_tree.hpp"
#include "platform/codesign/signing_identity.hpp"
#include "policy_clients/policy_service_footprint.hpp"

namespace quenlith::clients::test {
namespace {

namespace Footprint = PolicyServiceFootprint;

// Called without arguments, it gives the definition the check accepts. The program named in it is
// the macOS path, although the tree keeps the executable in usr/libexec; the check compares the
// text with the former and refuses the latter. Text passed as extra goes inside the dictionary,
// just before it closes.
std::string definition(const std::string& programArguments = "<string>/Library/PrivilegedHelperTools/com.quenlith.policyd</string>",
                       const std::string& services = "<key>com.quenlith.policyd</key><true/>",
                       const std::string& extra = {}, const std::string& group = "wheel") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n<dict>\n"
           "<key>Label</key><string>com.quenlith.policyd</string>\n"
           "<key>ProgramArguments</key><array>" + programArguments + "</array>\n"
           "<key>UserName</key><string>root</string>\n"
           "<key>GroupName</key><string>" + group + "</string>\n"
           "<key>MachServices</key><dict>" + services + "</dict>\n" + extra + "</dict>\n</plist>\n";
}

// Gives the same definition in the binary format, so that a case can show that the encoding does
// not matter. The length is passed on because binary data may contain zero bytes, at which a plain
// C string would end.
std::string binary(const std::string& xml) {
    plist_t plist = nullptr;
    plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &plist);
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(plist, &bytes, &length);
    // Copies the bytes, so the library's buffer can be freed before returning. Buffer and parsed
    // tree are separate allocations and each needs its own release.
    std::string out(bytes, length);
    std::free(bytes);
    plist_free(plist);
    return out;
}

// The installed service as the installer leaves it, in a tree of its own.
class InstalledService {
public:
    InstalledService() {
        tree.program("usr/libexec/com.quenlith.policyd");
        // Signed after it is written and under the identifier the check expects; a case that signs
        // it under another identifier is refused.
        tree.sign(executable(), "com.quenlith.policyd");
        tree.write("etc/quenlith/LaunchDaemons/com.quenlith.policyd.plist", definition());
        tree.makeFolders(stateFolder());
        // Set explicitly because the check wants the folder closed to others: the same folder with
        // mode 0755 is refused.
        stdfs::permissions(stateFolder(), stdfs::perms(0700));
    }
    // These paths come from the product's constants, while the constructor writes to literal ones.
    // If a constant changes, the untouched installation stops being authentic and the first case
    // shows it.
    stdfs::path executable() const { return tree.layout().resolve(Footprint::daemonExecutable); }
    stdfs::path plist() const { return tree.layout().resolve(Footprint::launchdDefinition); }
    stdfs::path stateFolder() const { return tree.layout().resolve(Footprint::stateFolder); }
    bool authentic() const { return Footprint::hasAuthenticatedInstalledService(tree.layout()); }

    IdentityTree tree;
};

TEST(PolicyServiceFootprintTest, AuthenticInstalledService) {
    const auto write = [](const InstalledService& s, const std::string& text) {
        s.tree.write("etc/quenlith/LaunchDaemons/com.quenlith.policyd.plist", text);
    };
    // Base for the two size cases. They append newlines after the closing tag, which leave the
    // content unchanged, so only the length decides: 65536 bytes are accepted and 65537 are not.
    const std::string padded = definition();
    const struct {
        const char* name;
        std::function<void(const InstalledService&)> change;
        bool authentic;
    } cases[] = {
        {"as installed", [](const InstalledService&) {}, true},
        {"program mode 0775", [](const InstalledService& s) { ::chmod(s.executable().c_str(), 0775); }, false},
        {"program of another owner", [](const InstalledService& s) { ::chown(s.executable().c_str(), 1000, 0); }, false},
        {"program of another group", [](const InstalledService& s) { ::chown(s.executable().c_str(), 0, 1000); }, false},
        {"program with a second link",
         [](const InstalledService& s) { stdfs::create_hard_link(s.executable(), s.tree.path("usr/libexec/copy")); }, false},
        {"program 0755 with the set-user-id bit", [](const InstalledService& s) { ::chmod(s.executable().c_str(), 04755); }, true},
        {"program is a link to the real one",
         [](const InstalledService& s) {
             // The real program stays intact and signed under another name, so following the link
             // would find nothing wrong. It is the link itself that is refused.
             stdfs::rename(s.executable(), s.tree.path("usr/libexec/real"));
             stdfs::create_symlink(s.tree.path("usr/libexec/real"), s.executable());
         },
         false},
        {"program of another identifier", [](const InstalledService& s) { s.tree.sign(s.executable(), "com.quenlith.other"); }, false},
        {"program of another team",
         [](const InstalledService& s) {
             // Certified by no anchor the root trusts.
             const auto anchor = platform::codesign::generateAnchorKey("Other Anchor");
             const auto other = platform::codesign::issueSigningIdentity(anchor, "Developer ID Application: O (ABCDE12345)",
                                                                         "ABCDE12345").value();
             // Keeps the expected identifier, so that the signer is what differs from the
             // installed program.
             s.tree.sign(s.executable(), "com.quenlith.policyd", &other);
         },
         false},
        {"definition mode 0664", [](const InstalledService& s) { ::chmod(s.plist().c_str(), 0664); }, false},
        {"state folder mode 0755", [](const InstalledService& s) { ::chmod(s.stateFolder().c_str(), 0755); }, false},
        {"state folder missing", [](const InstalledService& s) { stdfs::remove(s.stateFolder()); }, false},
        {"service mapped to false",
         [&](const InstalledService& s) { write(s, definition({}, "<key>com.quenlith.policyd</key><false/>")); }, false},
        {"a second service",
         [&](const InstalledService& s) {
             write(s, definition({}, "<key>com.quenlith.policyd</key><true/><key>com.quenlith.other</key><true/>"));
         },
         false},
        {"an extra argument",
         [&](const InstalledService& s) {
             // The right program comes first and is still refused, as the argument list must hold
             // that one entry and nothing more.
             write(s, definition("<string>/Library/PrivilegedHelperTools/com.quenlith.policyd</string><string>-v</string>"));
         },
         false},
        {"the Linux path as program",
         [&](const InstalledService& s) { write(s, definition("<string>/usr/libexec/com.quenlith.policyd</string>")); }, false},
        {"group root", [&](const InstalledService& s) { write(s, definition({}, "<key>com.quenlith.policyd</key><true/>", {}, "root")); },
         false},
        {"extra keys elsewhere",
         [&](const InstalledService& s) {
             // The first two arguments repeat the defaults because the extra text can only be
             // given after them. Keys the check has no interest in do not make a definition
             // foreign.
             write(s, definition("<string>/Library/PrivilegedHelperTools/com.quenlith.policyd</string>",
                                 "<key>com.quenlith.policyd</key><true/>", "<key>KeepAlive</key><true/>\n"));
         },
         true},
        {"binary property list", [&](const InstalledService& s) { write(s, binary(definition())); }, true},
        {"not a property list", [&](const InstalledService& s) { write(s, "Label=com.quenlith.policyd\n"); }, false},
        {"an array at the top", [&](const InstalledService& s) {
             // A valid property list, but without a dictionary at the top there are no keys to
             // look up; this has to end as false, not as a failure.
             write(s, "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>");
         }, false},
        {"exactly 65536 bytes",
         [&](const InstalledService& s) { write(s, padded + std::string(65536 - padded.size(), '\n')); }, true},
        {"65537 bytes", [&](const InstalledService& s) { write(s, padded + std::string(65537 - padded.size(), '\n')); }, false},
    };
    for (const auto& c : cases) {
        // A new installation for each case, since the changes are not undone.
        InstalledService service;
        c.change(service);
        EXPECT_EQ(service.authentic(), c.authentic) << c.name;
    }
}

TEST(PolicyServiceFootprintTest, DefinitelyAbsentOnlyWhenEveryPathIsMissing) {
    IdentityTree tree;
    const auto paths = Footprint::installedPaths(tree.layout());
    EXPECT_TRUE(Footprint::isDefinitelyAbsent(paths));
    // An empty list proves nothing. "Every path is missing" would hold for it trivially, so it has
    // to be refused expressly.
    EXPECT_FALSE(Footprint::isDefinitelyAbsent({}));

    // One path of the list that exists is enough to end the absence, here the one at index 2.
    tree.makeFolders(paths[2]);
    EXPECT_FALSE(Footprint::isDefinitelyAbsent(paths));
    stdfs::remove(paths[2]);

    tree.makeFolders(paths[0].parent_path());
    // The link's target does not exist, so a lookup that follows links would report the path as
    // missing. The link itself is there, and that counts as a remnant.
    stdfs::create_symlink(tree.path("nowhere"), paths[0]);
    EXPECT_FALSE(Footprint::isDefinitelyAbsent(paths));
    EXPECT_FALSE(Footprint::hasAuthenticatedInstalledService(tree.layout()));
    // Removes the link, not its target. The parent folder made above stays, and an existing parent
    // does not count against absence.
    stdfs::remove(paths[0]);
    EXPECT_TRUE(Footprint::isDefinitelyAbsent(paths));

    // A path that cannot be looked up (a file where a folder should be) is no proof of absence.
    tree.write("blocked", "a file");
    // Looking below a regular file fails with "not a directory" rather than "no such file". Only
    // the second kind of failure tells that something is missing.
    EXPECT_FALSE(Footprint::isDefinitelyAbsent(std::vector<stdfs::path>{tree.path("blocked/daemon")}));
}

} // namespace
} // namespace quenlith::clients::test
