// The peer verifier keeps the digests of the files it read, so a peer whose code has not changed is
// checked again without reading its bundle: these are the tricks an attacker would try against that.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>

#include "platform/codesign/file_digest_cache.hpp"
#include "platform/codesign/trust_anchors.hpp"
#include "platform/proc/start_identity.hpp"
#include "platform/xpc/code_signing_peer.hpp"
#include "signing_fixture.hpp"
#include "support/private_pid_namespace.hpp"

namespace {

using namespace quenlith::testing::codesign;
namespace cs = quenlith::platform::codesign;
namespace x = quenlith::platform::xpc;
namespace stdfs = std::filesystem;

std::optional<x::PeerIdentity> identityOf(pid_t pid) {
    const auto start = quenlith::platform::proc::startIdentity(pid);
    if (!start) {
        return std::nullopt;
    }
    return x::PeerIdentity{pid, ::geteuid(), ::getegid(), *start};
}

// Rewrites the file in place: the same size, one byte changed, the modification time put back.
void rewriteInPlace(const stdfs::path& path) {
    struct stat before {};
    ::stat(path.c_str(), &before);
    flipByte(path, 0);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Renames a different file of the same size and times over it.
void replaceBySameSize(const stdfs::path& path) {
    struct stat before {};
    ::stat(path.c_str(), &before);
    auto bytes = readText(path);
    bytes.front() = static_cast<char>(bytes.front() ^ 0x01);
    const auto next = path.parent_path() / ".next";
    writeFile(next, bytes, before.st_mode & 07777);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ::utimensat(AT_FDCWD, next.c_str(), times, 0);
    stdfs::rename(next, path);
}

// A resource of a running bundle changed after the verifier kept its digest: the next check reads it
// again and refuses, however the change kept the file's size and modification time.
TEST(PeerCodeCache, AChangedFileOfARunningBundleIsReadAgain) {
    struct Case {
        const char* name;
        const char* file;
        std::function<void(const stdfs::path&)> change;
    };
    const Case cases[] = {
        {"resource rewritten in place", "Contents/Resources/greeting.txt", rewriteInPlace},
        {"resource replaced by rename", "Contents/Resources/Nested/data.json", replaceBySameSize},
        {"nested helper rewritten in place", "Contents/Helpers/helper", rewriteInPlace},
    };
    SigningFixture fixture;
    auto digests = std::make_shared<cs::FileDigestCache>();
    const auto verify = x::codeSigningPeerVerifier(fixture.layout(), std::nullopt, digests);
    const auto requirement = productRequirement("com.quenlith.runtime");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bundle = fixture.makeBundle("Runtime", "com.quenlith.runtime");
        fixture.sign(bundle, "com.quenlith.runtime");
        const auto executable = bundle / "Contents/MacOS/Runtime";
        ProbeProcess peer(executable, {"/bin/true"});
        ASSERT_TRUE(peer.runs(executable));
        const auto who = identityOf(peer.pid());
        ASSERT_TRUE(who);

        const auto first = verify(*who, requirement);
        ASSERT_TRUE(first) << first.error();
        EXPECT_EQ(*first, bundle);
        const auto kept = digests->size();
        EXPECT_GT(kept, 0u);
        // Unchanged: accepted again from what was kept, nothing new to keep.
        ASSERT_TRUE(verify(*who, requirement));
        EXPECT_EQ(digests->size(), kept);

        c.change(bundle / c.file);
        const auto changed = verify(*who, requirement);
        ASSERT_FALSE(changed);
        EXPECT_NE(changed.error().find("modified"), std::string::npos) << changed.error();
        stdfs::remove_all(bundle);
    }
}

// Changes one character of the file in place (the same inode and size) after the first occurrence of
// `marker`, then puts its times back.
void changeInPlace(const stdfs::path& path, const std::string& marker) {
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    const std::string bytes = readText(path);
    const auto at = bytes.find(marker);
    ASSERT_NE(at, std::string::npos) << marker;
    const auto offset = at + marker.size();
    const char changed = bytes[offset] == '0' ? '1' : '0'; // a hexadecimal and a base64 digit
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, &changed, 1, static_cast<off_t>(offset)), 1);
    ::close(fd);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Signature documents that decoded and verified are remembered: a document changed since, however it
// keeps its file's identity, and the same document under other trust anchors, are checked afresh.
TEST(PeerCodeCache, AChangedSignatureOrTrustIsCheckedAfresh) {
    using Code = cs::CodeSigningErrorCode;
    struct Case {
        const char* name;
        bool bundle; // else a single executable
        std::function<void(SigningFixture&, const stdfs::path&)> change;
        Code refusal;
    };
    const Case cases[] = {
        {"a sealed digest in the bundle's signature", true,
         [](SigningFixture&, const stdfs::path& p) {
             changeInPlace(p / "Contents/_CodeSignature/CodeResources", "greeting.txt\",\"sha256\":\"");
         },
         Code::invalidSignature},
        {"the signature value in an executable's trailer", false,
         [](SigningFixture&, const stdfs::path& p) { changeInPlace(p, "\"signature\":\""); }, Code::invalidSignature},
        {"the signer's anchor no longer trusted", true,
         [](SigningFixture& f, const stdfs::path&) {
             ASSERT_TRUE(cs::installTrustAnchors(f.layout(), {cs::generateAnchorKey("Other").trustAnchor()}));
         },
         Code::untrustedSigner},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SigningFixture fixture;
        stdfs::path path;
        std::string identifier = "com.quenlith.runtime";
        if (c.bundle) {
            path = fixture.makeBundle("Runtime", identifier);
        } else {
            path = fixture.root() / "opt/tools/QuenlithRuntime";
            fixture.copyProbe(path);
        }
        fixture.sign(path, identifier);
        const auto signing = fixture.signing();
        const auto requirement = productRequirement(identifier);
        // Twice: the second answer comes from what the first one kept.
        for (int i = 0; i < 2; ++i) {
            const auto accepted = signing.checkStaticCode(path, requirement, cs::Validation::strict);
            ASSERT_TRUE(accepted) << accepted.error().message;
        }
        c.change(fixture, path);
        const auto changed = signing.checkStaticCode(path, requirement, cs::Validation::strict);
        EXPECT_FALSE(changed) << "accepted after the change";
        if (!changed) {
            EXPECT_EQ(changed.error().code, c.refusal) << changed.error().message;
        }
    }
}

// A process that ended leaves its pid free: a new process on the same pid, running another program
// from the very path the first one ran, is checked afresh. The pids are made to collide in a pid
// namespace of the test's own (with a /proc of that namespace), where nothing else takes them.
TEST(PeerCodeCache, ANewProcessOnTheSamePidIsCheckedAfresh) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a pid namespace of its own needs root";
    }
    SigningFixture fixture;
    const auto program = fixture.root() / "opt/tools/QuenlithRuntime";
    fixture.copyProbe(program);
    fixture.sign(program, "com.quenlith.runtime");
    const auto requirement = productRequirement("com.quenlith.runtime");
    auto digests = std::make_shared<cs::FileDigestCache>();
    const auto verify = x::codeSigningPeerVerifier(fixture.layout(), std::nullopt, digests);

    // Exit codes of the namespace's first process: 0 passed, 10 and up a failed step, 77 no collision.
    const auto insideNamespace = [&]() -> int {
        std::optional<x::PeerIdentity> signedPeer;
        {
            ProbeProcess first(program, {"/bin/true"});
            if (!first.runs(program)) {
                return 11;
            }
            signedPeer = identityOf(first.pid());
            if (!signedPeer || !verify(*signedPeer, requirement)) {
                return 12;
            }
        }
        // The same path now holds an unsigned program; the next process takes the freed pid.
        fixture.copyProbe(program.parent_path() / "unsigned");
        stdfs::rename(program.parent_path() / "unsigned", program);
        if (!quenlith::testing::nextPidWillBe(signedPeer->pid)) {
            return 13;
        }
        ProbeProcess second(program, {"/bin/true"});
        if (second.pid() != signedPeer->pid) {
            return 77;
        }
        if (!second.runs(program)) {
            return 14;
        }
        // The identity of the first process no longer names a live process; the second's code is
        // read afresh and is not signed. (The two may share a start identity: it counts clock ticks,
        // and on a quick machine both processes can start within one.)
        if (verify(*signedPeer, requirement)) {
            return 15;
        }
        const auto now = identityOf(second.pid());
        if (!now || verify(*now, requirement)) {
            return 16;
        }
        return 0;
    };

    const int step = quenlith::testing::runInPrivatePidNamespace(insideNamespace);
    if (step == 77) {
        GTEST_SKIP() << "the new process did not take the freed pid";
    }
    EXPECT_EQ(step, 0) << "failed at step " << step;
}

} // namespace
