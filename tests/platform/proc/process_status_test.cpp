/*
 * Checks the parser of /proc status text and the readers that feed it from a descriptor or from a
 * folder and a name. A table of texts goes through the parser directly and again through a memory
 * file, so both ways must agree. Longer texts then probe read boundaries and the size limit, and
 * live processes show what the readers return before and after a process is reaped.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/proc/process_status.hpp"

namespace quenlith::platform::proc {
namespace {

// The status of a process as a recent kernel prints it (some lines left out).
const std::string kStatus = "Name:\tsleep\n"
                            "Umask:\t0022\n"
                            "State:\tS (sleeping)\n"
                            "Tgid:\t4242\n"
                            "Pid:\t4242\n"
                            "PPid:\t4200\n"
                            "TracerPid:\t0\n"
                            "Uid:\t1000\t1001\t1002\t1003\n"
                            "Gid:\t100\t101\t102\t103\n"
                            "FDSize:\t64\n"
                            "Groups:\t4 24 27 100 \n"
                            "NStgid:\t4242\t1\n"
                            "NSpid:\t4242\t1\n"
                            "VmPeak:\t    8236 kB\n"
                            "VmRSS:\t     964 kB\n"
                            "RssAnon:\t      88 kB\n"
                            "VmExe:\t      16 kB\n"
                            "VmLib:\t    1748 kB\n"
                            "VmSwap:\t       0 kB\n"
                            "Threads:\t3\n"
                            "SigQ:\t0/63408\n";

// What kStatus must parse to. Each of the four ids differs from its neighbours, so a swapped
// column would show.
ProcessStatus fullStatus() {
    ProcessStatus s;
    s.parentPid = 4200;
    s.tracerPid = 0;
    s.uids = StatusIds{1000, 1001, 1002, 1003};
    s.gids = StatusIds{100, 101, 102, 103};
    // Two numbers on the NSpid line, the last of them 1: the first member is the count, the second
    // the last pid.
    s.namespacePids = NamespacePids{2, 1};
    s.threads = 3;
    s.executableKiB = 16;
    s.libraryKiB = 1748;
    s.residentKiB = 964;
    s.anonymousResidentKiB = 88;
    s.swapKiB = 0;
    return s;
}

// `text` in a file of memory, read from its start.
int memoryFile(const std::string& text) {
    // The checks here are EXPECT and not ASSERT because a fatal gtest assertion can only be used
    // in a function that returns void.
    const int fd = ::memfd_create("status", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    return fd;
}

std::expected<ProcessStatus, int> readText(const std::string& text) {
    const int fd = memoryFile(text);
    // The write left the file offset at the end of the text, so this gives the content only
    // because readProcessStatus does not start from the current offset.
    auto status = readProcessStatus(fd);
    ::close(fd);
    return status;
}

TEST(ProcessStatus, FieldsPresentAbsentAndMalformed) {
    // Ids of zero are set values and differ from absent ones. The memory fields and namespacePids
    // stay unset, since the text has no such lines.
    ProcessStatus kernelThread;
    kernelThread.parentPid = 2;
    kernelThread.tracerPid = 0;
    kernelThread.uids = StatusIds{};
    kernelThread.gids = StatusIds{};
    kernelThread.threads = 1;
    // Only the start of a line names a field: the thread count is 12 and not the 1 inside the
    // name, and the tracer is 0 and not 5.
    ProcessStatus namedLikeFields;
    namedLikeFields.tracerPid = 0;
    namedLikeFields.threads = 12;
    ProcessStatus oneNamespace;
    oneNamespace.namespacePids = NamespacePids{1, 4242};
    ProcessStatus lastLineUnended;
    lastLineUnended.threads = 7;
    ProcessStatus highestIds;
    highestIds.uids = StatusIds{4294967295u, 0, 0, 0};
    highestIds.parentPid = 2147483647;
    highestIds.tracerPid = 4711;

    struct Row {
        const char* name;
        std::string text;
        std::expected<ProcessStatus, int> expected;
    };
    // An absent field leaves its member empty, while a field that is present but malformed fails
    // the whole text with EIO. The limits are exact: 4294967295 is the largest id and 4294967296
    // is refused, 2147483647 is the largest pid and 2147483648 is refused. A repeated field is an
    // error too, so neither of two tracer values is picked.
    const Row rows[] = {
        {"every field", kStatus, fullStatus()},
        {"a kernel thread has no memory lines nor NSpid",
         "Name:\tkworker/0:1\nPPid:\t2\nTracerPid:\t0\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\nThreads:\t1\n",
         kernelThread},
        {"nothing", "", ProcessStatus{}},
        {"a name holding a field's text is no line of its own",
         "Name:\tThreads:\t1\nState:\tTracerPid: 5\nTracerPid:\t0\nThreads:\t12\n", namedLikeFields},
        {"a process in the first namespace", "NSpid:\t4242\n", oneNamespace},
        {"the last line without its line break", "Name:\tx\nThreads:\t7", lastLineUnended},
        {"the largest values and a tracer", "Uid:\t4294967295\t0\t0\t0\nPPid:\t2147483647\nTracerPid:\t4711\n",
         highestIds},
        {"an id missing", "Uid:\t0\n", std::unexpected(EIO)},
        {"an id too many", "Gid:\t1\t2\t3\t4\t5\n", std::unexpected(EIO)},
        {"an id out of range", "Uid:\t4294967296\t0\t0\t0\n", std::unexpected(EIO)},
        {"a negative pid", "PPid:\t-1\n", std::unexpected(EIO)},
        {"a pid past pid_t", "PPid:\t2147483648\n", std::unexpected(EIO)},
        {"a signed number", "TracerPid:\t+5\n", std::unexpected(EIO)},
        {"trailing text", "TracerPid:\t12x\n", std::unexpected(EIO)},
        {"no value", "Threads:\t\n", std::unexpected(EIO)},
        {"no namespace pid", "NSpid:\n", std::unexpected(EIO)},
        {"another unit", "VmExe:\t12 MB\n", std::unexpected(EIO)},
        {"no unit", "VmLib:\t12\n", std::unexpected(EIO)},
        {"a field twice", "TracerPid:\t0\nTracerPid:\t77\n", std::unexpected(EIO)},
    };
    // The same row goes through both entry points, so reading in pieces may not change a result or
    // an error.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parseProcessStatus(row.text), row.expected);
        EXPECT_EQ(readText(row.text), row.expected) << "read from a file";
    }
}

TEST(ProcessStatus, ReadsWhatFollowsLongLinesAndStopsAtItsLimit) {
    // A "Groups:" line longer than any read (a process in thousands of groups) is passed over, and the
    // fields after it are still read.
    std::string groups = "Groups:\t";
    while (groups.size() < 200000) {
        groups += "1234567 ";
    }
    // The long line goes in ahead of NStgid, which puts NSpid, the memory fields and Threads
    // behind it; losing the place in the text would leave them unset. The short Groups line of
    // kStatus stays, and a second one does no harm because that field is not among those parsed.
    const auto at = kStatus.find("NStgid:");
    EXPECT_EQ(readText(kStatus.substr(0, at) + groups + "\n" + kStatus.substr(at)), fullStatus());

    // A count cut at the end of one read is read whole, never as the smaller number its first digits
    // make (with 8 threads held, a cut "Threads:\t8|0" would have passed 80 threads as 8).
    for (const std::size_t cut : {std::size_t{2048}, std::size_t{4096}, std::size_t{8192}}) {
        SCOPED_TRACE(cut);
        std::string text = "Name:\tx\nGroups:\t";
        const std::string tail = "\nThreads:\t80\n";
        // The filler puts the 8 on the last byte before the cut and the 0 right after it. For a
        // cut at 2048, the text so far has 16 bytes and the tail 11 before its final "0" and line
        // break, so 2021 sevens are added and the 8 lands at index 2047.
        text += std::string(cut - text.size() - (tail.size() - 2), '7');
        text += tail;
        // Guards the arithmetic above: if the text were changed and the digits no longer straddled
        // the cut, the test would pass without testing anything.
        ASSERT_EQ(text.substr(cut - 1, 2), "80");
        ProcessStatus expected;
        expected.threads = 80;
        EXPECT_EQ(readText(text), expected);
    }

    // The line of a field is never that long: such a text is not the kernel's.
    EXPECT_EQ(readText("Uid:\t0\t0\t0\t0" + std::string(10000, ' ') + "\n"), std::unexpected(EIO));
    // Nothing past the limit is taken, however its lines run.
    EXPECT_EQ(readText(std::string(kProcessStatusLimit + 1, '\n')), std::unexpected(EFBIG));
    // Here the excess is one line without an end, so passing over a long line must still count its
    // bytes toward the limit.
    EXPECT_EQ(readText(groups + std::string(kProcessStatusLimit, '7')), std::unexpected(EFBIG));
    // Exactly at the limit the text is still accepted, and blank lines set no field.
    EXPECT_EQ(readText(std::string(kProcessStatusLimit, '\n')), ProcessStatus{});
}

TEST(ProcessStatus, ReadsALiveProcessAndFailsForAnEndedOne) {
    // The path is absolute, so the folder descriptor is not used to resolve it.
    const auto own = readProcessStatusAt(AT_FDCWD, "/proc/self/status");
    ASSERT_TRUE(own.has_value()) << own.error();
    ASSERT_TRUE(own->uids && own->gids && own->threads);
    EXPECT_EQ(own->uids->real, ::getuid());
    EXPECT_EQ(own->uids->effective, ::geteuid());
    EXPECT_EQ(own->gids->effective, ::getegid());
    EXPECT_EQ(own->parentPid, ::getppid());
    EXPECT_GE(*own->threads, 1u);
    EXPECT_GT(own->residentKiB.value_or(0), 0u);

    // A held descriptor reads from the start each time.
    const int held = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const auto first = readProcessStatus(held);
    const auto again = readProcessStatus(held);
    ::close(held);
    ASSERT_TRUE(first && again);
    // Only values that stay put between two reads are compared; resident memory, for one, may
    // change.
    EXPECT_EQ(first->uids, again->uids);
    EXPECT_EQ(first->parentPid, again->parentPid);

    // The folder of a process held open names that process alone: once it has been reaped, its pid
    // taken by another or not, the status is not read.
    const pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    // The folder is opened while the child is alive and not yet reaped, so the pid in the path can
    // only be the child's.
    const int folder = ::open(("/proc/" + std::to_string(child)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    // Reading once before the kill shows that this folder and name work, so the failure further
    // down comes from the end of the process.
    const auto living = readProcessStatusAt(folder, "status");
    ASSERT_TRUE(living.has_value());
    EXPECT_EQ(living->parentPid, ::getpid());
    // Opened before the kill on purpose: the later failure then has to come from the read itself,
    // not from the open.
    const int statusFile = ::openat(folder, "status", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(statusFile, 0);
    ::kill(child, SIGKILL);
    // The kill alone is not enough, as a zombie keeps its /proc entry until it is waited for.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const auto ended = readProcessStatusAt(folder, "status");
    ASSERT_FALSE(ended.has_value());
    // Either error may come from looking up a name in the folder of a process that is gone, so
    // both are accepted.
    EXPECT_TRUE(ended.error() == ENOENT || ended.error() == ESRCH) << ended.error();
    const auto heldEnded = readProcessStatus(statusFile);
    ASSERT_FALSE(heldEnded.has_value());
    EXPECT_EQ(heldEnded.error(), ESRCH);
    ::close(statusFile);
    ::close(folder);
}

} // namespace
} // namespace quenlith::platform::proc
