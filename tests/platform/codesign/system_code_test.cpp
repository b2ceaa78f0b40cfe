/*
 * Tests how the place, owner and mode of files decide whether unsigned programs count as platform
 * code or vouched browsers, and whether the trust file counts at all. SigningFixture's temporary
 * root stands in for the file system root, so system paths can be built below it. Most tests first
 * prove that an intact installation is accepted, then spoil one property and expect a refusal,
 * often with a particular error code. That first step matters: without it a refusal could have
 * some other cause.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/codesign/system_code.hpp"
#include "platform/codesign/trust_anchors.hpp"
#include "signing_fixture.hpp"

namespace {

using namespace quenlith::testing::codesign;
namespace cs = quenlith::platform::codesign;
namespace stdfs = std::filesystem;

const std::string kChromeRequirement = "identifier com.google.Chrome and anchor apple generic";
// Also demands certificate fields and a team, although the file the test installs is an unsigned
// probe. A vouched browser has to meet these clauses without carrying a certificate.
const std::string kChromeDeveloperID =
    R"(anchor apple generic and identifier "com.google.Chrome" and certificate 1[field.1.2.840.113635.100.6.2.6] and certificate leaf[field.1.2.840.113635.100.6.1.13] and certificate leaf[subject.OU] = "EQHXZ8M8AV")";

class SystemCode : public ::testing::Test {
protected:
    // Changing owners to root and to other users needs root rights. Skipping in SetUp keeps the
    // test body from running at all.
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "root-owned installations can only be made by root";
        }
    }
    // Every folder of the fixture root-owned 0755, as a distribution or a vendor installs it.
    void install(const stdfs::path& path) {
        fixture.copyProbe(path);
        // Walks from the file up to and including the fixture's root: for usr/bin/tool that is
        // tool, bin, usr and the root itself. The path must lie below that root, or the loop would
        // never meet its end condition. Running it again also undoes earlier changes of owner or
        // mode on the way.
        for (auto p = path; p != fixture.root().parent_path(); p = p.parent_path()) {
            ::chown(p.c_str(), 0, 0);
            ::chmod(p.c_str(), 0755);
        }
    }
    SigningFixture fixture;
};

TEST_F(SystemCode, PlatformCodeIsRootInstalledUnderUsrOrBin) {
    const auto tool = fixture.root() / "usr/bin/tool";
    install(tool);
    const auto signing = fixture.signing();
    auto code = signing.checkStaticCode(tool, "anchor apple", cs::Validation::strict);
    ASSERT_TRUE(code) << code.error().message;
    // Acceptance comes from the location alone: there is no signature, and so no identifier to
    // report.
    EXPECT_TRUE(code->platform);
    EXPECT_FALSE(code->isSigned());
    EXPECT_FALSE(code->identifier);

    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"group-writable folder", [&] { ::chmod((fixture.root() / "usr").c_str(), 0775); }},
        {"file owned by a user", [&] { ::chown(tool.c_str(), 65534, 65534); }},
        {"other-writable file", [&] { ::chmod(tool.c_str(), 0757); }},
        {"outside /usr and /bin", [&] { install(fixture.root() / "opt/bin/tool"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores owner and mode of the file and its folders, so each case is refused for its own
        // change and not for the previous one.
        install(tool);
        c.change();
        // The last case leaves the tool intact and installs a second, equally well-owned copy
        // elsewhere, so it is that copy which has to be checked.
        const auto path = std::string(c.name) == "outside /usr and /bin" ? fixture.root() / "opt/bin/tool" : tool;
        auto refused = signing.checkStaticCode(path, "anchor apple", cs::Validation::strict);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, cs::CodeSigningErrorCode::notSigned);
    }
}

// One memo across the libraries of one process: a folder that another user may write refuses every
// file below it, whichever file was judged first, and never the files of the closed folders beside it.
TEST_F(SystemCode, AFolderMemoJudgesEachFileAsAloneWhateverTheOrder) {
    const auto closed = fixture.root() / "usr/lib/libclosed.so";
    const auto deeper = fixture.root() / "usr/lib/closed/libdeeper.so";
    const auto open = fixture.root() / "usr/lib/shared/libopen.so";
    const auto below = fixture.root() / "usr/lib/shared/inner/libbelow.so";
    for (const auto& file : {closed, deeper, open, below}) {
        install(file);
    }
    ::chmod((fixture.root() / "usr/lib/shared").c_str(), 0775);
    const auto layout = fixture.layout();
    // The orders begin with an accepted file, with the deepest refused one and with the file
    // directly in the open folder. A memo that blamed usr/lib for its writable subfolder would
    // wrongly refuse libclosed.so in the second and third.
    const std::vector<std::vector<stdfs::path>> orders{
        {closed, deeper, open, below}, {below, open, deeper, closed}, {open, closed, below, deeper}};
    for (const auto& order : orders) {
        // A fresh memo for each order, since answers kept from the previous one would hide any
        // dependence on order.
        cs::RootFolderMemo memo;
        for (const auto& file : order) {
            const bool expected = file == closed || file == deeper;
            EXPECT_EQ(cs::isPlatformCode(layout, file, memo), expected) << file;
            struct stat st {};
            ::lstat(file.c_str(), &st);
            // The overload without a memo judges the file alone and serves as the reference: both
            // must give the same answer.
            EXPECT_EQ(cs::isPlatformCode(layout, file, st), expected) << file;
        }
    }
}

TEST_F(SystemCode, InstalledBrowsersAreVouchedByTheirPath) {
    const auto chrome = fixture.root() / "opt/google/chrome/chrome";
    install(chrome);
    const auto signing = fixture.signing();
    auto code = signing.checkStaticCode(chrome, kChromeRequirement, cs::Validation::strict);
    ASSERT_TRUE(code) << code.error().message;
    EXPECT_TRUE(code->vouched);
    EXPECT_EQ(code->identifier, "com.google.Chrome");
    EXPECT_EQ(code->teamIdentifier, "EQHXZ8M8AV");
    EXPECT_TRUE(signing.checkStaticCode(chrome, kChromeDeveloperID, cs::Validation::strict));
    // Vouching is tied to one identity, so the Chrome path does not satisfy another browser's
    // identifier.
    EXPECT_FALSE(signing.checkStaticCode(chrome, "identifier org.mozilla.firefox and anchor apple generic",
                                         cs::Validation::strict));

    // The running browser is vouched for through its image.
    {
        // No line is ever sent, so the probe keeps waiting and /bin/true is not started while the
        // process is checked. The enclosing block ends the process before the file is renamed
        // below.
        ProbeProcess browser(chrome, {"/bin/true"});
        ASSERT_TRUE(browser.runs(chrome));
        auto running = signing.checkRunningCode(browser.pid(), kChromeDeveloperID, cs::Validation::strict);
        ASSERT_TRUE(running) << running.error().message;
        EXPECT_TRUE(running->code.vouched);
    }

    // The same program anywhere else, or at the right path under a folder others may write, is not.
    const auto copy = fixture.root() / "opt/elsewhere/chrome";
    install(copy);
    EXPECT_EQ(signing.checkStaticCode(copy, kChromeRequirement, cs::Validation::strict).error().code,
              cs::CodeSigningErrorCode::notSigned);
    ::chmod((fixture.root() / "opt/google").c_str(), 0777);
    EXPECT_FALSE(signing.checkStaticCode(chrome, kChromeRequirement, cs::Validation::strict));
    ::chmod((fixture.root() / "opt/google").c_str(), 0755);
    // The folder mode was put back to 0755 first, so only the link can cause this refusal. Its
    // target is the same root-owned program in the same folder, yet the error is unsafeEntry and
    // not notSigned.
    stdfs::rename(chrome, fixture.root() / "opt/google/chrome/real");
    stdfs::create_symlink("real", chrome);
    EXPECT_EQ(signing.checkStaticCode(chrome, kChromeRequirement, cs::Validation::strict).error().code,
              cs::CodeSigningErrorCode::unsafeEntry);
}

TEST_F(SystemCode, TrustFileCountsOnlyWhenNobodyElseCouldWriteIt) {
    const auto program = fixture.root() / "opt/tools/com.quenlith.policyd";
    fixture.copyProbe(program);
    fixture.sign(program, "com.quenlith.policyd");
    const auto signing = fixture.signing();
    const auto requirement = productRequirement("com.quenlith.policyd");
    const auto trust = fixture.layout().trustAnchors();
    // The program and its signature stay the same from here on, so later refusals can only come
    // from the trust file or its folders.
    ASSERT_TRUE(signing.checkStaticCode(program, requirement, cs::Validation::strict));

    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"group-writable trust file", [&] { ::chmod(trust.c_str(), 0664); }},
        {"trust file of another user", [&] { ::chown(trust.c_str(), 65534, 65534); }},
        {"other-writable folder", [&] { ::chmod(trust.parent_path().c_str(), 0757); }},
        {"folder of another user", [&] { ::chown(trust.parent_path().parent_path().c_str(), 65534, 65534); }},
        {"trust file is a symbolic link",
         [&] {
             // The link leads to the unchanged file in the same folder, so its content and owner
             // are still right and only the link itself is wrong.
             stdfs::rename(trust, trust.parent_path() / "real.json");
             stdfs::create_symlink("real.json", trust);
         }},
        {"trust file is not canonical", [&] { writeFile(trust, readText(trust) + "\n"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the file or the link, whichever the previous case left, so that installing
        // starts from an empty place.
        stdfs::remove(trust);
        ASSERT_TRUE(cs::installTrustAnchors(fixture.layout(), {fixture.anchor().trustAnchor()}));
        // Reinstalling the file alone is not enough: a folder left at 0757 by one case would make
        // the next one pass for the wrong reason.
        for (const auto& folder : {trust.parent_path(), trust.parent_path().parent_path()}) {
            ::chown(folder.c_str(), 0, 0);
            ::chmod(folder.c_str(), 0755);
        }
        c.change();
        // The same signing object is used for all cases, so the state of the trust file has to be
        // judged anew at each check.
        auto refused = signing.checkStaticCode(program, requirement, cs::Validation::strict);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, cs::CodeSigningErrorCode::untrustedSigner) << refused.error().message;
    }
}

} // namespace
