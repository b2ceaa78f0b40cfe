/*
 * Checks whom the policy verifier accepts as a peer, in which role, and which product build it
 * takes as the installed floor. The role, group and sealed-value tests install a program under a
 * fresh SigningRoot, sign it, start it and hand the live process's identity to verifyPeer. The
 * connection test goes through a real listener and verify instead, while the hash and permission
 * tests call static functions on plain values. A program has to be installed and signed before it
 * starts, and the optional that names the engine has to outlive the verifier, which reads it
 * through a pointer.
 */
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "identity_fixture.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/proc/start_identity.hpp"
#include "platform/xpc/listener.hpp"
#include "policy_identity/policy_peer_verifier.hpp"

using namespace quenlith::policyd;
using namespace quenlith::testing::identity;
namespace xpc = quenlith::platform::xpc;

namespace {

// The identity a connection from `child` would carry. The start identity is read from the running
// process and dereferenced unchecked, so the child must still be alive here. The group is simply
// the uid's number.
xpc::PeerIdentity identityOf(const TestProcess& child, uid_t uid) {
    return xpc::PeerIdentity{child.pid(), uid, static_cast<gid_t>(uid),
                             *quenlith::platform::proc::startIdentity(child.pid())};
}

// A verifier over `root` whose engine check accepts exactly `engine` (pid and uid).
PolicyPeerVerifier verifierFor(const SigningRoot& root, std::optional<std::pair<pid_t, uid_t>>* engine) {
    // The pointer is captured, not the pair, so each check sees what `*engine` holds at that
    // moment and a test may fill it after the child has a pid. An empty optional accepts no
    // process as the engine.
    return PolicyPeerVerifier(root.layout(), [engine](std::int32_t pid, std::uint32_t uid) {
        return *engine && (*engine)->first == pid && (*engine)->second == uid;
    });
}

} // namespace

// Each row changes one of the facts a role rests on: identifier, team, uid, or being the engine
// instance. The uid works differently by role: the application is a controller as a user and as
// root, while the lifecycle identifiers need root.
TEST(PeerVerifier, RoleBySigningIdentifierUserAndLiveInstance) {
    SigningRoot root;
    struct Case {
        const char* name;
        std::string identifier;
        bool ourTeam;
        uid_t uid;
        // Whether the engine check will accept this very child. "engine below 500" sets it and
        // still expects no role, so passing the check does not make up for a uid of 499.
        bool engineInstance;
        std::optional<PolicyPeerRole> role;
    };
    const std::vector<Case> cases = {
        {"application as a user", "com.quenlith.app", true, ownUser(), false, PolicyPeerRole::controller},
        {"application as root", "com.quenlith.app", true, 0, false, PolicyPeerRole::controller},
        {"update helper", "com.quenlith.app.update", true, ownUser(), false, PolicyPeerRole::updateHelper},
        {"engine instance", "com.quenlith.runtime", true, ownUser(), true, PolicyPeerRole::engine},
        {"engine not the instance", "com.quenlith.runtime", true, ownUser(), false, std::nullopt},
        {"engine below 500", "com.quenlith.runtime", true, 499, true, std::nullopt},
        {"daemon build as root", "com.quenlith.policyd", true, 0, false, PolicyPeerRole::lifecycleClient},
        {"lifecycle tool as root", "com.quenlith.product-lifecycle", true, 0, false, PolicyPeerRole::lifecycleClient},
        {"lifecycle tool as a user", "com.quenlith.product-lifecycle", true, 501, false, std::nullopt},
        {"daemon build as a user", "com.quenlith.policyd", true, ownUser(), false, std::nullopt},
        {"unknown identifier", "com.example.other", true, ownUser(), false, std::nullopt},
        {"another team", "com.quenlith.app", false, ownUser(), false, std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A path of its own for each case, and the set-group-ID bit in 02711, because a user's
        // process without the product's group is refused whatever its signature says; the cases
        // would then fail for the wrong reason.
        const auto program =
            root.installProgram("opt/peers/peer-" + std::to_string(n++), IDENTITY_TEST_PROCESS, stdfs::perms(02711));
        root.sign(program, c.identifier, c.ourTeam);
        auto child = startProcess(program, {"sleep"}, c.uid);
        // Declared before the verifier, which keeps its address, and filled only after the start,
        // since the pid does not exist earlier.
        std::optional<std::pair<pid_t, uid_t>> engine;
        if (c.engineInstance) {
            engine = std::make_pair(child.pid(), c.uid);
        }
        const auto verifier = verifierFor(root, &engine);
        const auto peer = verifier.verifyPeer(identityOf(child, c.uid));
        // An ASSERT, not an EXPECT: it guarantees that a peer comes with an expected role, so
        // `*c.role` below is never read from an empty optional.
        ASSERT_EQ(peer.has_value(), c.role.has_value()) << c.name;
        if (peer) {
            EXPECT_EQ(peer->role, *c.role) << c.name;
            EXPECT_EQ(peer->uid, c.uid);
            EXPECT_EQ(peer->pid, child.pid());
            EXPECT_EQ(peer->signingIdentifier, c.identifier);
            EXPECT_EQ(peer->teamIdentifier, kTeam);
            // 64 characters are 32 bytes in hex, the length both hash forms have once normalized
            // (see CDHashForms).
            EXPECT_EQ(peer->cdHash.size(), 64u);
        }
    }
    // Unsigned code is nobody.
    const auto unsigned_ = root.installProgram("opt/peers/unsigned");
    auto child = startProcess(unsigned_, {"sleep"});
    std::optional<std::pair<pid_t, uid_t>> none;
    EXPECT_EQ(verifierFor(root, &none).verifyPeer(identityOf(child, ownUser())), std::nullopt);
    // Nor is a process that is not the connection's (another start identity).
    const auto app = root.installProgram("opt/peers/app", IDENTITY_TEST_PROCESS, stdfs::perms(02711));
    root.sign(app, "com.quenlith.app");
    auto appChild = startProcess(app, {"sleep"});
    auto other = identityOf(appChild, ownUser());
    // Pid, uid and signed program all still match; only the start identity is off by one. Pids are
    // reused, so a matching pid alone must not let a later process pass for the one that
    // connected.
    other.startIdentity += 1;
    EXPECT_EQ(verifierFor(root, &none).verifyPeer(other), std::nullopt);
}

// A process of a user is one of our programs only when the kernel gave it the product's group at its
// exec: the same signed program installed any other way runs, and is no peer.
TEST(PeerVerifier, AUsersProcessIsOursOnlyWithTheProductsGroup) {
    SigningRoot root;
    struct Case {
        const char* name;
        std::function<void(const stdfs::path&)> install;
        bool peer;
    };
    // Returns an installer that sets just the permission bits. `bits` is captured by value because
    // the installer runs in the loop below, long after this call has returned.
    const auto mode = [](unsigned bits) {
        return [bits](const stdfs::path& program) { stdfs::permissions(program, stdfs::perms(bits)); };
    };
    // Only the first row has both the set-group-ID bit and the product's group. The others drop
    // the bit or use another group, so neither half is enough by itself.
    const std::vector<Case> cases = {
        {"set-group-ID in the product's group", [&](const stdfs::path& program) {
             quenlith::testing::installAsProductProgram(program, root.layout());
         }, true},
        {"readable (0755)", mode(0755), false},
        {"execute-only, not set-group-ID (0711)", mode(0711), false},
        {"set-group-ID in another group", [](const stdfs::path& program) {
             quenlith::testing::shipAsProductProgram(program);
         }, false},
    };
    std::optional<std::pair<pid_t, uid_t>> none;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto program = root.installProgram("opt/peers/grouped-" + std::to_string(n++));
        // Has to come before the start: the kernel hands out a set-group-ID group at exec, so
        // changing the file later would not change the running process.
        c.install(program);
        root.sign(program, "com.quenlith.app");
        auto child = startProcess(program, {"sleep"});
        EXPECT_EQ(verifierFor(root, &none).verifyPeer(identityOf(child, ownUser())).has_value(), c.peer);
        // As root, no group is needed: root proves itself by its uid.
        auto asRoot = startProcess(program, {"sleep"}, 0);
        // Expected in all four cases, including the three whose user process was just refused,
        // which shows that the refusal came from the group and not from the signature.
        EXPECT_TRUE(verifierFor(root, &none).verifyPeer(identityOf(asRoot, 0)).has_value());
    }
}

// Reads values from the signed Info.plist. A key of the wrong type counts as absent: a build of
// "47" as text yields no build, and the peer still counts as the GUI controller. The manifest
// digest's form is not checked, so "x" is returned as it stands.
TEST(PeerVerifier, SealedInfoPlistValues) {
    SigningRoot root;
    struct Case {
        const char* name;
        std::string keys;
        std::optional<std::string> manifest;
        std::optional<std::int64_t> build;
        // True exactly in the rows where neither sealed value is read; a manifest or a build marks
        // a lifecycle build, which must not be taken for the user's application even though it is
        // signed with the same identifier.
        bool guiController;
    };
    const std::string digest(64, 'c');
    const std::vector<Case> cases = {
        {"the application", "", std::nullopt, std::nullopt, true},
        {"a lifecycle build signed as the application",
         "<key>QuenlithProductManifestSHA256</key><string>" + digest +
             "</string><key>QuenlithProductApplicationBuild</key><integer>47</integer>",
         digest, 47, false},
        {"a build as text", "<key>QuenlithProductApplicationBuild</key><string>47</string>", std::nullopt, std::nullopt,
         true},
        {"a manifest digest of any form", "<key>QuenlithProductManifestSHA256</key><string>x</string>", "x",
         std::nullopt, false},
        {"a digest that is not text", "<key>QuenlithProductManifestSHA256</key><integer>1</integer>", std::nullopt,
         std::nullopt, true},
    };
    std::optional<std::pair<pid_t, uid_t>> none;
    // One verifier serves all cases, as `none` stays empty and nothing else about it depends on
    // the case.
    const auto verifier = verifierFor(root, &none);
    int n = 0;
    for (const auto& c : cases) {
        const auto program =
            root.installProgram("opt/peers/app-" + std::to_string(n++), IDENTITY_TEST_PROCESS, stdfs::perms(02711));
        root.sign(program, "com.quenlith.app", true, SigningRoot::infoPlist("com.quenlith.app", "app", c.keys));
        auto child = startProcess(program, {"sleep"});
        const auto peer = verifier.verifyPeer(identityOf(child, ownUser()));
        ASSERT_TRUE(peer.has_value()) << c.name;
        EXPECT_EQ(peer->sealedProductManifestSHA256, c.manifest) << c.name;
        EXPECT_EQ(peer->sealedProductApplicationBuild, c.build) << c.name;
        // For a GUI controller the answer is the peer's own uid, otherwise nothing, although
        // verifyPeer accepted the process in both cases.
        EXPECT_EQ(peer->guiControllerUID(), c.guiController ? std::optional<std::uint32_t>(ownUser()) : std::nullopt)
            << c.name;
    }
}

// Two forms of one hash that must not be mixed up. The normalized form is always 64 hex
// characters: 32 bytes are written out directly, 20 bytes are first put through SHA-256. The
// pinned requirement instead carries the raw bytes in hex, so 20 bytes of 0x11 become forty "1"
// characters there.
TEST(PeerVerifier, CDHashForms) {
    const std::string twenty(20, '\x11');
    const std::string thirtyTwo(32, '\x22');
    EXPECT_EQ(PolicyPeerVerifier::normalizedCDHash(thirtyTwo), quenlith::platform::crypto::hexLower(thirtyTwo));
    EXPECT_EQ(PolicyPeerVerifier::normalizedCDHash(twenty), quenlith::platform::crypto::sha256Hex(twenty));
    const auto pinned = PolicyPeerVerifier::pinnedRequirement("com.quenlith.app", twenty);
    EXPECT_EQ(pinned, productRequirement("com.quenlith.app") + " and cdhash H\"" + std::string(40, '1') + "\"");
    EXPECT_EQ(PolicyPeerVerifier::pinnedRequirement("com.quenlith.app", thirtyTwo),
              productRequirement("com.quenlith.app") + " and cdhash H\"" + std::string(64, '2') + "\"");
    EXPECT_EQ(peerRoleFromString("updateHelper"), PolicyPeerRole::updateHelper);
    // Role names are matched exactly as spelled; a near miss gives no role rather than a default
    // one.
    EXPECT_EQ(peerRoleFromString("update_helper"), std::nullopt);
    EXPECT_EQ(toString(PolicyPeerRole::lifecycleClient), "lifecycleClient");
}

// The connection carries only the code that was verified: a peer that replaces its image after
// connecting is cut off at its next message; an unsigned peer is never accepted.
TEST(PeerVerifier, TheConnectionIsPinnedToTheVerifiedCode) {
    SigningRoot root;
    const auto app = root.installProgram("opt/peers/app", IDENTITY_TEST_PROCESS, stdfs::perms(02711));
    root.sign(app, "com.quenlith.app");
    // The interpreter must read what it runs: the same application, readable.
    const auto readableApp = root.installProgram("opt/peers/readable-app");
    root.sign(readableApp, "com.quenlith.app");
    const auto unsignedPeer = root.installProgram("opt/peers/unsigned");
    root.makeFolders(root.path("sockets"));
    const auto socket = root.path("sockets/daemon.sock");

    std::optional<std::pair<pid_t, uid_t>> none;
    const auto verifier = verifierFor(root, &none);
    // Guards `accepted`, which the accept hook fills and the test reads at the end, whichever
    // thread the listener calls the hook on.
    std::mutex mutex;
    std::vector<PolicyVerifiedPeer> accepted;
    class Echo : public xpc::ExportedObject {
    public:
        // Hands the argument back unchanged. The method is not looked at, because the interface
        // below exports just one.
        void handleCall(const xpc::MethodDescription&, xpc::ArchiveValue argument, xpc::ReplyBlock reply) override {
            reply(std::move(argument));
        }
    };
    auto listener = xpc::Listener::atPath(socket);
    ASSERT_TRUE(listener.has_value()) << listener.error().message;
    (*listener)->setAcceptHook([&](const std::shared_ptr<xpc::Connection>& connection) {
        // Returning false refuses the connection, which the test process reports as "refused".
        // Only a verified peer gets past this point, so `accepted` counts the connections let in
        // and not the attempts.
        const auto peer = verifier.verify(connection);
        if (!peer) {
            return false;
        }
        {
            std::lock_guard lock(mutex);
            accepted.push_back(*peer);
        }
        // Interface and object are both in place before the hook accepts, so that the peer's first
        // echo finds something to answer it.
        connection->setExportedInterface(xpc::InterfaceDescription(
            "_TtP20com_quenlith_policyd14TestServiceXPC_",
            {{"echo:withReply:", xpc::ArgumentDescription::text(), xpc::ArgumentDescription::text()}}));
        connection->setExportedObject(std::make_shared<Echo>());
        return true;
    });
    (*listener)->resume();

    // Runs the program as a plain user, so root's pass by uid cannot hide a missing group or
    // signature. The output is captured because the words it prints are the result, and the time
    // limit keeps a stuck peer from hanging the test.
    const auto run = [&](const stdfs::path& program, std::vector<std::string> arguments) {
        quenlith::platform::proc::ChildOptions options;
        options.identity = quenlith::platform::proc::ChildIdentity{ownUser(), ownUser(), {}};
        options.output = quenlith::platform::proc::ChildOutput::capture;
        options.timeLimit = std::chrono::seconds(20);
        return quenlith::platform::proc::runChild(program, arguments, options);
    };
    // Verified, answered, then it executes another program on the same connection.
    const auto swapped = run(app, {"peer", "--socket", socket.string(), "--then", unsignedPeer.string()});
    // "verified" comes from the signed application, "closed" from the unsigned program that took
    // over its descriptor: the first echo was answered, the second was not.
    EXPECT_EQ(swapped.output, "verified\nclosed\n");
    // Staying the verified code, it is answered.
    const auto kept = run(app, {"peer", "--socket", socket.string(), "--then", app.string()});
    // The same steps with the same program on both sides of the exec, which shows that it is the
    // change of code that ends a connection, not the exec itself.
    EXPECT_EQ(kept.output, "verified\nanswered\n");
    // Unsigned: refused before any message.
    const auto refused = run(unsignedPeer, {"peer", "--socket", socket.string()});
    EXPECT_EQ(refused.output, "refused\n");
    // The signed application run through the system's ELF interpreter: the code that runs (and could
    // be told to load anything) is the interpreter, which is nobody.
    for (const char* interpreter : {"/lib64/ld-linux-x86-64.so.2", "/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2"}) {
        // The loader's path differs between systems, so a missing one is skipped.
        if (::access(interpreter, X_OK) == 0) {
            const auto interpreted = run(interpreter, {readableApp.string(), "peer", "--socket", socket.string()});
            EXPECT_EQ(interpreted.output, "refused\n") << interpreter;
        }
    }

    (*listener)->invalidate();
    std::lock_guard lock(mutex);
    // The two are the swapped and the kept run. Their exec reuses the open connection and so adds
    // no entry, and the unsigned and interpreted runs are turned away before the push.
    ASSERT_EQ(accepted.size(), 2u);
    EXPECT_EQ(accepted[0].role, PolicyPeerRole::controller);
    EXPECT_EQ(accepted[0].uid, ownUser());
}

// The floor is the larger build of the installed application and runtime: 47 and 52 give 52.
// Nothing installed gives 0, whereas an installed application whose version or ownership cannot be
// accepted gives no value, so a damaged install is not mistaken for an empty one.
TEST(PeerVerifier, InstalledProductBuildFloor) {
    struct Case {
        const char* name;
        std::optional<std::string> applicationVersion; // none: not installed
        std::optional<std::string> runtimeVersion;
        std::optional<std::int64_t> floor;              // none: throws
        // The defaults describe an acceptable bundle, so a row names a mode or an owner only when
        // that is what should spoil it.
        mode_t applicationMode = 0755;
        uid_t applicationOwner = 0;
    };
    const std::vector<Case> cases = {
        {"nothing installed", std::nullopt, std::nullopt, 0},
        {"application only", "47", std::nullopt, 47},
        {"the larger of both", "47", "52", 52},
        {"a signed version", "+48", std::nullopt, 48},
        {"not a whole number", "1.2", std::nullopt, std::nullopt},
        {"zero", "0", std::nullopt, std::nullopt},
        {"negative", "-3", std::nullopt, std::nullopt},
        {"empty", "", std::nullopt, std::nullopt},
        {"group-writable", "47", std::nullopt, std::nullopt, 0775},
        {"owned by a user", "47", std::nullopt, std::nullopt, 0755, ownUser()},
    };
    for (const auto& c : cases) {
        SigningRoot root;
        const auto install = [&](const std::string& folder, const std::string& identifier, const std::string& version) {
            const auto bundle = root.makeBundle(folder, identifier, "Main", false,
                                                "<key>CFBundleVersion</key><string>" + version + "</string>");
            root.sign(bundle, identifier);
            return bundle;
        };
        if (c.applicationVersion) {
            const auto bundle = install("opt/Quenlith.app", "com.quenlith.app", *c.applicationVersion);
            ::chown(bundle.c_str(), c.applicationOwner, 0);
            // Owner and mode change on the bundle's top folder alone, after signing; in the last
            // two rows that folder is the sole reason for the refusal.
            stdfs::permissions(bundle, stdfs::perms(c.applicationMode));
        }
        if (c.runtimeVersion) {
            install("var/lib/Quenlith Runtime/QuenlithRuntime.app", "com.quenlith.runtime", *c.runtimeVersion);
        }
        std::optional<std::pair<pid_t, uid_t>> none;
        const auto floor = verifierFor(root, &none).installedProductBuildFloor();
        EXPECT_EQ(floor.has_value(), c.floor.has_value()) << c.name;
        // Both are tested because the EXPECT above lets the loop go on after a mismatch.
        if (floor && c.floor) {
            EXPECT_EQ(*floor, *c.floor) << c.name;
        }
    }
    // An application signed with another identifier is not the product.
    SigningRoot root;
    const auto bundle = root.makeBundle("opt/Quenlith.app", "com.example.other", "Main", true,
                                        "<key>CFBundleVersion</key><string>47</string>");
    std::optional<std::pair<pid_t, uid_t>> none;
    // No value, not 0: the version of 47 is well formed, but a foreign identifier in the product's
    // place is no empty place.
    EXPECT_FALSE(verifierFor(root, &none).installedProductBuildFloor().has_value());
}

// A build is permitted when it is positive and not below a floor that is itself not negative.
// Equal passes (47 over 47), 46 over 47 does not; 0 over 0 fails although it reaches the floor,
// and 47 over -1 fails because of the floor.
TEST(PeerVerifier, ProductBuildPermission) {
    struct Case {
        std::optional<std::int64_t> candidate;
        std::int64_t floor;
        bool permitted;
    };
    const Case cases[] = {
        {47, 0, true},  {1, 0, true},   {0, 0, false},  {-1, 0, false}, {std::nullopt, 0, false},
        {47, 47, true}, {48, 47, true}, {46, 47, false}, {47, -1, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PolicyPeerVerifier::permitsProductBuild(c.candidate, c.floor), c.permitted)
            << (c.candidate ? std::to_string(*c.candidate) : "none") << " over " << c.floor;
    }
}
