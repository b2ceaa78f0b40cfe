/*
 * Checks what the agent's runtime does for its surroundings: storing a shared theme, announcing
 * availability, and ending on a maintenance ticket or a hung model run. The theme tests play the
 * agent against a real second process that holds the window's lock, because the outcome depends on
 * who may write the state file. Waiting happens on the fixture's virtual clock, so the retries
 * take no real time and the uptime read afterwards tells how many attempts were made.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "policy_clients/policy_controller_maintenance_endpoint.hpp"
#include "agent/runtime_availability.hpp"
#include "runtime_fixture.hpp"

namespace quenlith::agent::test {
namespace {

namespace stdfs = std::filesystem;

// A forked process that holds the user's GUI writer lock, as an application window does, until it
// is released.
class WindowProcess {
public:
    // Returns only after the child has reported through the pipe, so the attempt to lock is over
    // before the test goes on.
    explicit WindowProcess(const storage::QuenlithSafeStorage& storage) {
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            const char c = storage.acquireGUIWriter() ? 'y' : 'n';
            (void)!::write(ready[1], &c, 1);
            // The child must never return from here, or it would run the rest of the test a second
            // time. Only the signal in release() ends it.
            while (true) {
                ::pause();
            }
        }
        ::close(ready[1]);
        char c = 0;
        EXPECT_EQ(::read(ready[0], &c, 1), 1);
        EXPECT_EQ(c, 'y') << "the window process holds the lock";
        ::close(ready[0]);
    }
    ~WindowProcess() { release(); }
    // Waiting for the killed child makes sure that it is gone, with its open descriptors, before
    // the caller goes on. Setting pid_ to -1 turns a second call into a no-op, so the destructor
    // may follow an explicit release.
    void release() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
};

// The theme the state file holds (read without an instance, which would make this process the
// GUI writer), or none when no state file was written.
std::optional<std::string> storedTheme(RuntimeFixture& f) {
    const storage::QuenlithSafeStorage storage(f.root.layout());
    // Looked for first, so that a missing file gives nullopt and not whatever theme the snapshot
    // would report for it.
    if (!stdfs::exists(stdfs::path(storage.dataDirectory().path) / "state.json")) {
        return std::nullopt;
    }
    return storage::QuenlithStateStore::browserPreferencesSnapshot(storage).theme;
}

// A state file as an application that ran and quit leaves it, with `theme` stored (and the window's
// lock file, now free).
void seedState(RuntimeFixture& f, const std::string& theme) {
    WindowProcess(f.store->storage()).release();
    // A failed ASSERT leaves only this helper; the calling test still goes on, with the failure
    // recorded.
    ASSERT_TRUE(f.store->mutate([&](storage::JSONValue& document) { document["preferences"] = Value{{"theme", theme}}; }));
    ASSERT_EQ(storedTheme(f), theme);
}

// The structure starts zeroed and the result of lstat is ignored, so a missing path shows up as
// inode 0 with no file type. A link is described itself, not its target.
struct stat statOrZero(const stdfs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st;
}

TEST(EngineRuntimeHooks, SharedThemeIsStoredOnlyWhileNoWindowHoldsTheStateFile) {
    {
        SCOPED_TRACE("nothing stored: dark is the default, so nothing is written");
        RuntimeFixture f;
        EXPECT_TRUE(f.runtime->setSharedTheme("dark"));
        EXPECT_EQ(storedTheme(f), std::nullopt) << "no state file written";
    }
    {
        SCOPED_TRACE("dark over light without a window: stored at the first attempt; again: no write");
        RuntimeFixture f;
        seedState(f, "light");
        EXPECT_TRUE(f.runtime->setSharedTheme("dark"));
        // Only a wait between attempts moves the virtual clock, so 0 means that the first attempt
        // succeeded.
        EXPECT_EQ(f.clock->awakeUptimeSeconds(), 0) << "no retry";
        EXPECT_EQ(storedTheme(f), "dark");
        const auto file = stdfs::path(f.store->storage().dataDirectory().path) / "state.json";
        const auto before = statOrZero(file);
        EXPECT_TRUE(f.runtime->setSharedTheme("dark"));
        const auto after = statOrZero(file);
        // A replacement by rename would show in the inode, a write in place in the modification
        // time.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    }
    {
        // Where the application never ran there is neither a state file nor the window's lock file:
        // the agent never creates them, so "light" stays unstored and is refused after its attempts.
        SCOPED_TRACE("light where the application never ran");
        RuntimeFixture f;
        EXPECT_FALSE(f.runtime->setSharedTheme("light"));
        // The first attempt is made at 0 s and the thirtieth at 29 × 0.1 = 2.9 s; no wait follows
        // the last one.
        EXPECT_NEAR(f.clock->awakeUptimeSeconds(), 2.9, 1e-6) << "30 attempts, 100 ms apart";
        EXPECT_EQ(storedTheme(f), std::nullopt) << "no state file written";
    }
    {
        SCOPED_TRACE("a word that is no theme");
        RuntimeFixture f;
        // Theme words are compared with their case, so only the lowercase form counts.
        EXPECT_FALSE(f.runtime->setSharedTheme("Dark"));
        EXPECT_FALSE(f.runtime->setSharedTheme(""));
    }
}

TEST(EngineRuntimeHooks, AWindowHoldingTheStateFileLeavesTheChangePendingThenRefused) {
    RuntimeFixture f;
    f.run();
    seedState(f, "dark");
    WindowProcess window(f.store->storage());
    std::optional<Value> meanwhile;
    // Scheduled before the blocking call below, whose waits let it run: at 1 s the attempts are
    // still going on, so the status reply has to show the change as pending.
    f.dispatcher->globalQueue(platform::dispatch::QualityOfService::defaultLevel)->asyncAfter(1s, [&] {
        meanwhile = f.request("/api/session/status")["payload"];
    });
    EXPECT_FALSE(f.runtime->setSharedTheme("light"));
    EXPECT_NEAR(f.clock->awakeUptimeSeconds(), 2.9, 1e-6) << "30 attempts, 100 ms apart";
    ASSERT_TRUE(meanwhile.has_value());
    ASSERT_TRUE(meanwhile->contains("pending_theme_change"));
    EXPECT_EQ((*meanwhile)["pending_theme_change"]["theme"], "light");
    EXPECT_EQ((*meanwhile)["pending_theme_change"]["id"].get<std::string>().size(), 36u);
    EXPECT_FALSE(f.request("/api/session/status")["payload"].contains("pending_theme_change")) << "cleared at the end";
    EXPECT_EQ(storedTheme(f), "dark");
}

TEST(EngineRuntimeHooks, ASecondThemeChangeEndsTheFirst) {
    RuntimeFixture f;
    seedState(f, "dark");
    WindowProcess window(f.store->storage());
    std::optional<bool> second;
    // At 0.5 s the first call is between two attempts. Freeing the lock just before the second
    // call lets that one store the theme at once.
    f.dispatcher->globalQueue(platform::dispatch::QualityOfService::defaultLevel)->asyncAfter(500ms, [&] {
        window.release(); // the window went away; the newer change decides by itself
        second = f.runtime->setSharedTheme("light");
    });
    // Both calls ask for "light", so the stored theme alone could not tell which one wrote it;
    // false here and true in the second show that the older one withdrew.
    EXPECT_FALSE(f.runtime->setSharedTheme("light"));
    EXPECT_EQ(second, std::optional(true));
    // Noticing the newer change at the next attempt ends the first call at about 0.6 s, against
    // 2.9 s had it used up its attempts.
    EXPECT_LT(f.clock->awakeUptimeSeconds(), 1.0) << "the first gave up at its next attempt";
    EXPECT_EQ(storedTheme(f), "light");
}

TEST(EngineRuntimeHooks, TheAvailabilityMarkerIsANewEmptyFileEachTime) {
    testing::TempRoot root;
    const auto folder = root.path() / "group";
    stdfs::create_directories(folder);
    const auto socket = folder / "browser-v1.sock";
    const auto marker = folder / "browser-v1.available";
    // The marker's path follows from the socket's: browser-v1.sock gives browser-v1.available in
    // the same folder. The socket itself need not exist.
    ASSERT_TRUE(RuntimeAvailability::announce(socket));
    const auto first = statOrZero(marker);
    EXPECT_TRUE(S_ISREG(first.st_mode));
    EXPECT_EQ(first.st_size, 0);
    // Opening the existing file truncates it but keeps its inode, so a changed inode further down
    // can only come from announce().
    std::ofstream(marker) << "stale"; // whatever was there is replaced
    ASSERT_TRUE(RuntimeAvailability::announce(socket));
    const auto second = statOrZero(marker);
    EXPECT_NE(second.st_ino, first.st_ino) << "renamed into place: a new file";
    EXPECT_EQ(second.st_size, 0);
    EXPECT_EQ(std::distance(stdfs::directory_iterator(folder), stdfs::directory_iterator()), 1) << "no temporary left";
    EXPECT_FALSE(RuntimeAvailability::announce(root.path() / "missing" / "browser-v1.sock"));
}

TEST(EngineRuntimeHooks, ProductMaintenanceShutsTheAgentDownOnlyForACanonicalTicket) {
    RuntimeFixture f;
    f.run();
    clients::PolicyControllerMaintenanceEndpoint endpoint(f.dispatcher->mainQueue(), [runtime = f.runtime] {
        runtime->shutdown(false);
    });
    // The two tickets differ only in letter case; capital hexadecimal digits are not the canonical
    // form.
    EXPECT_FALSE(endpoint.prepareForProductMaintenance("6F9619FF-8B86-4011-B42D-00C04FC964FF"));
    // Gives a shutdown that had wrongly been queued the time to show itself.
    f.dispatcher->advance(1s);
    EXPECT_EQ(f.exit(), std::nullopt) << "the agent stays";
    EXPECT_TRUE(endpoint.prepareForProductMaintenance("6f9619ff-8b86-4011-b42d-00c04fc964ff"));
    f.dispatcher->advance(1s);
    // The accepted ticket comes at 1 s, so 1.2 puts the exit 0.2 s into an orderly shutdown, which
    // also stops the browsers.
    EXPECT_EQ(f.exit(), std::optional(std::make_pair(0, 1.2)));
    EXPECT_EQ(f.browsers->stops, 1);
}

TEST(EngineRuntimeHooks, AHungModelRunEndsTheAgentWithStatusOne) {
    RuntimeFixture f;
    f.run();
    // Nothing turns the dispatcher after this call, so the exit has to happen within it.
    f.runtime->inferenceFailed();
    EXPECT_EQ(f.exit(), std::optional(std::make_pair(1, 0.0)));
    EXPECT_EQ(f.browsers->stops, 0) << "at once, without the orderly steps";
}

} // namespace
} // namespace quenlith::agent::test
