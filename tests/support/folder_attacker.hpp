#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace quenlith::testing {

// An unprivileged user made up for one test: a high uid (and a group of the same number) that no
// account and no other test has. Nothing is registered; root can give files and processes to it.
struct UnprivilegedUser {
    uid_t uid = 0;
    gid_t gid = 0;
};
UnprivilegedUser freshUnprivilegedUser();

// What the attacker puts in place of an entry of root's that appears in its folder.
enum class FolderTrick {
    symbolicLink, // a link to the target, renamed over the entry
    hardLink,     // a hard link of the target renamed over it (or, where the kernel forbids that, a
                  // second link of the entry itself)
    folderSwap,   // the folder renamed away and a link to the target's folder put at its name, then back
};

struct FolderRace {
    std::filesystem::path folder; // owned by the user; for folderSwap its parent too
    std::string prefix;           // entries whose names start with it are raced
    std::filesystem::path target; // a file of root's that the tricks point at
    UnprivilegedUser user;
};

// A process of `race.user` that, until it is stopped, races the names root makes in the folder: it
// learns them from the folder's events (they end in a number that counts up) and waits without pause
// for the next one, putting the next trick in its place the moment it appears: a link swapped in by one
// atomic exchange, a second hard link, or the folder swapped for a link (only where its parent is the
// user's to change). It is the attacker of the tests that show root never acts by name in a folder that
// a user can change.
class FolderAttacker {
public:
    explicit FolderAttacker(const FolderRace& race);
    ~FolderAttacker();
    FolderAttacker(const FolderAttacker&) = delete;
    FolderAttacker& operator=(const FolderAttacker&) = delete;

    // How many tricks it put in place so far.
    long placed() const;
    // Stops the process and answers how many tricks it put in place.
    long stop();

private:
    pid_t pid_ = -1;
    long* swaps_ = nullptr; // shared with the process
};

} // namespace quenlith::testing
