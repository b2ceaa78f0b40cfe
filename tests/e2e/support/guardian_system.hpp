#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/layout/layout.hpp"
#include "platform/proc/child_process.hpp"
#include "remote_peer.hpp"
#include "support/eventually.hpp"
#include "support/test_user.hpp"

namespace quenlith::testing::guardian {

// The built programs a Guardian system is made of.
struct GuardianPrograms {
    std::filesystem::path daemon;        // com.quenlith.policyd, signed
    std::filesystem::path daemonPlist;   // its launchd definition
    std::filesystem::path toolDirectory; // quenlith-supervisor, launchctl, codesign
    std::filesystem::path signingIdentity;
    std::filesystem::path trustFile;
    std::filesystem::path applicationPeer; // the test peer signed "com.quenlith.app"
    std::filesystem::path lifecyclePeer;   // signed "com.quenlith.product-lifecycle"
    std::filesystem::path updateHelperPeer; // signed "com.quenlith.app.update"
    std::filesystem::path agent;           // the test peer unsigned: installed and signed as the agent bundle
    std::filesystem::path demoApplication; // the harmless program a session blocks
    // The real agent instead of the test peer: the built QuenlithRuntime.app (job definition, libraries)
    // installed whole, its program replaced by `agent` when that is set (a test build of the agent)
    // and signed again. Empty: the test peer, in a bundle made around it.
    std::filesystem::path agentBundle;
    // Model files installed as the test user's model pack, in the user's home folder (made for it);
    // empty: no model pack.
    std::filesystem::path modelPack;

    // The programs of the build this code was built in.
    static GuardianPrograms ofThisBuild();
    // The same with the real agent's bundle of this build, running `program` when given (the agent's
    // test build) and with `modelPack` as the user's model pack.
    static GuardianPrograms withRealAgent(std::filesystem::path program = {}, std::filesystem::path modelPack = {});

    // Seals `code` (a bundle or a single program) as `identifier` with these programs' signing identity,
    // replacing a seal it has. Throws when it cannot.
    void sign(const std::filesystem::path& code, const std::string& identifier) const;
};

// A whole Guardian system under a temporary QUENLITH_ROOT: the trust anchors of the build, the signed
// daemon and its launchd definition at their installed places, the runtime agent as a signed
// QuenlithRuntime.app bundle (the scripted test peer, or the real agent: GuardianPrograms::withRealAgent),
// a desktop session of the test user, and the service supervisor that starts the daemon on the first
// connection to its socket.
// Everything is removed again with the object (the supervisor stops every job it runs).
//
// The test user (the daemon's engine and controller, whose session is run) is an account made for this
// system alone unless one is named: a daemon judges every process of its session's user on the
// machine, so two systems that shared a user would end each other's programs.
class GuardianSystem {
public:
    // `home`: the home folder the password database names for the test user made here (empty: the
    // account's usual one).
    explicit GuardianSystem(GuardianPrograms programs = GuardianPrograms::ofThisBuild(),
                            std::optional<uid_t> user = std::nullopt, const std::filesystem::path& home = {});
    ~GuardianSystem();
    GuardianSystem(const GuardianSystem&) = delete;
    GuardianSystem& operator=(const GuardianSystem&) = delete;

    const std::filesystem::path& root() const { return root_; }
    const platform::layout::Layout& layout() const { return layout_; }
    uid_t user() const { return user_; }
    gid_t group() const { return group_; }
    const GuardianPrograms& programs() const { return programs_; }
    std::vector<std::string> environment() const;

    // Replaces the installed daemon program (for a test build of it) before the supervisor starts.
    void installDaemon(const std::filesystem::path& program);
    // Starts the supervisor; it loads the daemon's definition and holds its socket.
    void startSupervisor();
    void stopSupervisor();
    std::string supervisorLog() const;

    // The pid of the running daemon, 0 when it does not run.
    pid_t daemonPid() const;
    // Runs the stand-in launchctl with these arguments; its exit status and output.
    platform::proc::ChildResult launchctl(const std::vector<std::string>& arguments) const;

    // A peer program started as `uid` (root by default), serving on a socket of its own.
    std::shared_ptr<RemotePeer> startPeer(const std::filesystem::path& program, const std::string& name,
                                          std::optional<uid_t> uid = std::nullopt);
    // The runtime agent of the test user, once started by the daemon.
    std::shared_ptr<RemotePeer> agent(std::chrono::milliseconds deadline = std::chrono::seconds(10));
    // The running agent instances' pids (processes running the agent's executable).
    std::vector<pid_t> agentProcesses() const;

    // Enrols the test user as the controller, as the installer's lifecycle client does it: inside a
    // service-transaction folder, which is removed afterwards. Throws when the daemon refuses.
    void enrollUser();

    // Starts a program as the test user.
    platform::proc::Child startAsUser(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                      platform::proc::ChildOutput output = platform::proc::ChildOutput::discard);

    // Canonical product paths, mapped under the root.
    std::filesystem::path stateFolder() const;
    std::filesystem::path projectionFile() const;
    std::filesystem::path installedDemoApplication() const { return root_ / "opt/demo/quenlith-demo-app"; }
    std::filesystem::path installedAgentBundle() const;
    // The test user's home folder (under the root), made with the model pack when there is one.
    std::filesystem::path userHome() const;
    // Makes that folder (the user's own, 0700, in root's folders) when it is not there; its path.
    std::filesystem::path makeUserHome();

    // The signals that programs of this system noted (see signal_witness.hpp) from a sender that is
    // neither this system's daemon nor this test: each a line naming the program, the signal, the
    // sender and the root it belongs to. With a user of its own, a system should never have any.
    std::vector<std::string> foreignSignals() const;
    // The signal log's lines of the program `pid` of this system, whoever sent them.
    std::vector<std::string> signalsTo(pid_t pid) const;
    // Guardians of other roots on this machine that keep a session status for this system's user.
    std::vector<std::string> otherGuardiansOfThisUser() const;
    // Where the programs of this system note the signals they get (see signal_witness.hpp).
    std::filesystem::path signalLog() const { return root_ / "signals.log"; }

private:
    void install();
    void installAgent();
    void installModelPack();

    // Made first and removed last: the account outlives every process of the system.
    std::unique_ptr<quenlith::testing::TestUser> testUser_;
    GuardianPrograms programs_;
    uid_t user_;
    gid_t group_;
    std::filesystem::path root_;
    platform::layout::Layout layout_;
    std::optional<platform::proc::Child> supervisor_;
    std::vector<platform::proc::Child> children_;
    int peers_ = 0;
};

} // namespace quenlith::testing::guardian
