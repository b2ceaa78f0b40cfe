// A program started as "ld.so PROGRAM" runs while /proc/<pid>/exe names the interpreter: the program is
// told from the memory map, the one ELF program mapped executable beside the interpreter.
#include <gtest/gtest.h>

#include <elf.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/proc/child_process.hpp"
#include "platform/proc/elf_program.hpp"
#include "platform/proc/interpreted_program.hpp"
#include "support/eventually.hpp"
#include "support/test_user.hpp"

namespace p = quenlith::platform::proc;
namespace stdfs = std::filesystem;

namespace {

using quenlith::testing::eventually;

// The interpreter at each of its usual places that this machine has.
std::vector<std::string> interpreterPaths() {
    std::vector<std::string> out;
    for (const char* path : {"/lib64/ld-linux-x86-64.so.2", "/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2",
                             "/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2"}) {
        if (::access(path, X_OK) == 0) {
            out.emplace_back(path);
        }
    }
    return out;
}

std::string canonical(const std::string& path) { return stdfs::canonical(path).string(); }

// A child started with `arguments`, killed and reaped with the object.
struct Running {
    explicit Running(const std::string& program, std::vector<std::string> arguments) {
        auto started = p::spawnChild(program, arguments);
        if (!started) {
            throw std::runtime_error("cannot start " + program);
        }
        child.emplace(std::move(*started));
    }
    ~Running() {
        child->signal(SIGKILL);
        child->wait(std::chrono::seconds(10));
    }
    pid_t pid() const { return child->pid(); }
    std::optional<p::Child> child;
};

struct Held {
    int directory = -1;
    std::string link;
    struct stat image {};
    ~Held() {
        if (directory >= 0) {
            ::close(directory);
        }
    }
};

// The process's /proc directory, its "exe" link and the image's status.
std::unique_ptr<Held> hold(pid_t pid) {
    auto held = std::make_unique<Held>();
    held->directory = ::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    char link[4096];
    const ssize_t n = ::readlinkat(held->directory, "exe", link, sizeof link);
    if (n > 0) {
        held->link.assign(link, static_cast<std::size_t>(n));
    }
    ::fstatat(held->directory, "exe", &held->image, 0);
    return held;
}

// Whether the process maps `path` by now (the interpreter has mapped its program).
bool maps(pid_t pid, const std::string& path) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find(path) != std::string::npos;
}

} // namespace

TEST(InterpretedProgram, FileMappingsOfAMemoryMap) {
    const std::string maps =
        "55d0a0000000-55d0a0002000 r--p 00000000 fe:00 248056                     /usr/bin/sleep\n"
        "55d0a0002000-55d0a0007000 r-xp 00002000 fe:00 248056                     /usr/bin/sleep\n"
        "7f0000000000-7f0000001000 rw-p 00000000 00:00 0 \n"
        "7f0000001000-7f0000003000 r-xp 00000000 00:00 0                          [vdso]\n"
        "7f0000003000-7f0000004000 r-xp 00001000 103:02 77   /var/lib/Quenlith Runtime/Q.app/Contents/MacOS/Q\n"
        "7f0000004000-7f0000005000 r-xp 00000000 08:01 99 /home/u/old (deleted)\n"
        "7f0000005000-7f0000006000 r-xp zz 08:01 99 /broken/offset\n"
        "not a mapping at all\n"
        "7f0000006000-7f0000007000 r-xp 00000000 08:01 5 relative/path";
    const auto found = p::fileMappings(maps);
    const std::vector<p::FileMapping> expected = {
        {"55d0a0000000-55d0a0002000", false, makedev(0xfe, 0), 248056, "/usr/bin/sleep"},
        {"55d0a0002000-55d0a0007000", true, makedev(0xfe, 0), 248056, "/usr/bin/sleep"},
        {"7f0000003000-7f0000004000", true, makedev(0x103, 2), 77, "/var/lib/Quenlith Runtime/Q.app/Contents/MacOS/Q"},
        {"7f0000004000-7f0000005000", true, makedev(8, 1), 99, "/home/u/old (deleted)"},
    };
    EXPECT_EQ(found, expected);
}

// Programs are told from libraries by their headers alone: synthetic files for each rule, and the
// files of this machine.
TEST(InterpretedProgram, ElfKindFromTheHeaders) {
    const auto folder = stdfs::temp_directory_path() / ("elf-kind-" + std::to_string(::getpid()));
    stdfs::create_directories(folder);
    struct Dynamic {
        bool pie = false;
        bool soname = false;
    };
    // An ELF64 file of `type` with an interpreter header when asked and a dynamic section holding the
    // PIE flag and a library name when asked.
    const auto write = [&](const std::string& name, std::uint16_t type, bool interp, std::optional<Dynamic> dynamic,
                           unsigned char order = ELFDATA2LSB) {
        Elf64_Ehdr header{};
        std::memcpy(header.e_ident, ELFMAG, SELFMAG);
        header.e_ident[EI_CLASS] = ELFCLASS64;
        header.e_ident[EI_DATA] = order;
        header.e_ident[EI_VERSION] = EV_CURRENT;
        header.e_type = type;
        header.e_phoff = sizeof header;
        header.e_phentsize = sizeof(Elf64_Phdr);
        std::vector<Elf64_Phdr> programHeaders;
        std::vector<Elf64_Dyn> entries;
        if (interp) {
            programHeaders.push_back(Elf64_Phdr{.p_type = PT_INTERP});
        }
        if (dynamic) {
            if (dynamic->soname) {
                entries.push_back(Elf64_Dyn{.d_tag = DT_SONAME, .d_un = {.d_val = 1}});
            }
            entries.push_back(Elf64_Dyn{.d_tag = DT_FLAGS_1, .d_un = {.d_val = static_cast<Elf64_Xword>(dynamic->pie ? DF_1_PIE : DF_1_NOW)}});
            entries.push_back(Elf64_Dyn{.d_tag = DT_NULL, .d_un = {.d_val = 0}});
            programHeaders.push_back(Elf64_Phdr{.p_type = PT_DYNAMIC});
        }
        header.e_phnum = static_cast<std::uint16_t>(programHeaders.size());
        const auto dynamicAt = sizeof header + programHeaders.size() * sizeof(Elf64_Phdr);
        for (auto& h : programHeaders) {
            if (h.p_type == PT_DYNAMIC) {
                h.p_offset = dynamicAt;
                h.p_filesz = entries.size() * sizeof(Elf64_Dyn);
            }
        }
        std::ofstream out(folder / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(&header), sizeof header);
        out.write(reinterpret_cast<const char*>(programHeaders.data()),
                  static_cast<std::streamsize>(programHeaders.size() * sizeof(Elf64_Phdr)));
        out.write(reinterpret_cast<const char*>(entries.data()),
                  static_cast<std::streamsize>(entries.size() * sizeof(Elf64_Dyn)));
        return (folder / name).string();
    };
    std::string libc;
    {
        std::ifstream in("/proc/self/maps");
        for (std::string line; std::getline(in, line);) {
            if (const auto at = line.find('/'); at != std::string::npos && line.find("/libc.so.6") != std::string::npos) {
                libc = line.substr(at);
            }
        }
    }
    ASSERT_FALSE(libc.empty());
    std::ofstream(folder / "text") << "not a program\n";
    std::ofstream(folder / "empty");
    struct Case {
        std::string name;
        std::string path;
        p::ElfKind kind;
    };
    const std::vector<Case> cases = {
        {"fixed-address executable", write("exec", ET_EXEC, true, std::nullopt), p::ElfKind::program},
        {"flagged PIE", write("pie", ET_DYN, true, Dynamic{true, false}), p::ElfKind::program},
        {"PIE flag without an interpreter header", write("pie-static", ET_DYN, false, Dynamic{true, false}),
         p::ElfKind::program},
        {"unflagged PIE: an interpreter and no library name", write("old-pie", ET_DYN, true, Dynamic{false, false}),
         p::ElfKind::program},
        {"a library that names an interpreter (as the C library does)",
         write("libc-like", ET_DYN, true, Dynamic{false, true}), p::ElfKind::sharedObject},
        {"a plain library", write("library", ET_DYN, false, Dynamic{false, true}), p::ElfKind::sharedObject},
        {"relocatable object", write("object", ET_REL, false, std::nullopt), p::ElfKind::sharedObject},
        {"other byte order", write("swapped", ET_EXEC, true, std::nullopt, ELFDATA2MSB), p::ElfKind::notElf},
        {"text", (folder / "text").string(), p::ElfKind::notElf},
        {"empty", (folder / "empty").string(), p::ElfKind::notElf},
        {"this test program", "/proc/self/exe", p::ElfKind::program},
        {"the C library", libc, p::ElfKind::sharedObject},
    };
    for (const auto& c : cases) {
        const int fd = ::open(c.path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << c.name;
        EXPECT_EQ(p::elfKindOf(fd), c.kind) << c.name;
        ::close(fd);
    }
    for (const auto& path : interpreterPaths()) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(p::elfKindOf(fd), p::ElfKind::sharedObject) << path;
        ::close(fd);
    }
    stdfs::remove_all(folder);
}

TEST(InterpretedProgram, TheInterpreterIsKnownByItsFile) {
    const auto paths = interpreterPaths();
    if (paths.empty()) {
        GTEST_SKIP() << "no x86-64 interpreter at its usual places";
    }
    const std::string file = canonical(paths.front());
    struct stat interpreter {};
    ASSERT_EQ(::stat(file.c_str(), &interpreter), 0);
    struct stat other {};
    ASSERT_EQ(::stat("/proc/self/exe", &other), 0);
    struct stat removed = interpreter;
    removed.st_ino += 1; // an earlier interpreter, replaced by an upgrade
    struct stat usersFile = removed;
    usersFile.st_uid = 1000;
    struct Case {
        const char* name;
        std::string link;
        struct stat image;
        bool interpreter;
    };
    const Case cases[] = {
        {"the interpreter", file, interpreter, true},
        {"another file at the interpreter's path", file, other, false},
        {"a root-owned interpreter removed from its place", file + " (deleted)", removed, true},
        {"a removed file that was not root's", file + " (deleted)", usersFile, false},
        {"a copy elsewhere", "/home/u/ld-linux-x86-64.so.2", interpreter, false},
        {"a program", "/usr/bin/sleep", interpreter, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(p::isSystemInterpreter(c.link, c.image), c.interpreter) << c.name;
    }

    // A system installed under another root has its own interpreter there, as its distribution puts
    // it; the machine's stays one too.
    const auto root = stdfs::temp_directory_path() / ("interpreter-root-" + std::to_string(::getpid()));
    stdfs::create_directories(root / "usr/lib/x86_64-linux-gnu");
    stdfs::create_directories(root / "lib64");
    const auto copy = root / "usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2";
    stdfs::copy_file(file, copy);
    stdfs::create_symlink("../usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2", root / "lib64/ld-linux-x86-64.so.2");
    struct stat copied {};
    ASSERT_EQ(::stat(copy.c_str(), &copied), 0);
    EXPECT_TRUE(p::isSystemInterpreter(copy.string(), copied, root));
    EXPECT_FALSE(p::isSystemInterpreter(copy.string(), copied)) << "not this machine's";
    EXPECT_TRUE(p::isSystemInterpreter(file, interpreter, root));
    stdfs::remove_all(root);
}

// Through each of the interpreter's usual paths, as root (the mapping reached through map_files) and as
// an unprivileged user (reached by its path, which must still name the mapped file).
TEST(InterpretedProgram, AProgramRunByTheInterpreterIsTheProgramItMapped) {
    const auto paths = interpreterPaths();
    if (paths.empty()) {
        GTEST_SKIP() << "no x86-64 interpreter at its usual places";
    }
    const std::string sleepProgram = canonical("/bin/sleep");
    struct stat sleepStatus {};
    ASSERT_EQ(::stat(sleepProgram.c_str(), &sleepStatus), 0);
    for (const auto& loader : paths) {
        SCOPED_TRACE(loader);
        Running interpreted(loader, {"/bin/sleep", "30"});
        ASSERT_TRUE(eventually([&] { return maps(interpreted.pid(), sleepProgram); }));
        const auto held = hold(interpreted.pid());
        EXPECT_EQ(held->link, canonical(loader));
        EXPECT_TRUE(p::isSystemInterpreter(held->link, held->image));
        const auto program = p::openInterpretedProgram(held->directory, held->image);
        ASSERT_TRUE(program.has_value()) << std::strerror(program.error());
        EXPECT_EQ(program->mapping.path, sleepProgram);
        EXPECT_EQ(program->status.st_ino, sleepStatus.st_ino);
        EXPECT_EQ(program->status.st_dev, sleepStatus.st_dev);
        EXPECT_TRUE(program->mapping.executable);
    }

    Running direct("/bin/sleep", {"30"});
    ASSERT_TRUE(eventually([&] { return hold(direct.pid())->link == sleepProgram; }));
    const auto held = hold(direct.pid());
    EXPECT_FALSE(p::isSystemInterpreter(held->link, held->image));

    if (::geteuid() != 0) {
        return;
    }
    // An unprivileged user may not open map_files: the path, still naming the mapped file, serves.
    const auto& user = quenlith::testing::processTestUser();
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid()) != 0 || ::setuid(user.uid()) != 0) {
            ::_exit(10);
        }
        const pid_t runner = ::fork();
        if (runner == 0) {
            ::execl(paths.front().c_str(), paths.front().c_str(), "/bin/sleep", "30", nullptr);
            ::_exit(127);
        }
        int status = 1;
        if (eventually([&] { return maps(runner, sleepProgram); })) {
            const auto mine = hold(runner);
            const auto program = p::openInterpretedProgram(mine->directory, mine->image);
            status = program && program->mapping.path == sleepProgram && program->status.st_ino == sleepStatus.st_ino
                         ? 0
                         : 2;
        }
        ::kill(runner, SIGKILL);
        ::waitpid(runner, nullptr, 0);
        ::_exit(status);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "as an unprivileged user";
}

// The interpreter waiting to read its program (a pipe that nobody writes) has mapped none.
TEST(InterpretedProgram, AnInterpreterThatMappedNoProgramRunsNone) {
    const auto paths = interpreterPaths();
    if (paths.empty()) {
        GTEST_SKIP() << "no x86-64 interpreter at its usual places";
    }
    const auto fifo = stdfs::temp_directory_path() / ("interpreted-fifo-" + std::to_string(::getpid()));
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    {
        Running waiting(paths.front(), {fifo.string()});
        // It blocks in opening the pipe, once it is the interpreter's process.
        ASSERT_TRUE(eventually([&] { return hold(waiting.pid())->link == canonical(paths.front()); }));
        const auto held = hold(waiting.pid());
        const auto program = p::openInterpretedProgram(held->directory, held->image);
        ASSERT_FALSE(program.has_value());
        EXPECT_EQ(program.error(), ENOEXEC);
    }
    stdfs::remove(fifo);
}
