/*
 * Gives a test that runs as root a mount namespace for its thread and, within it, tmpfs mounts and
 * a FUSE file system served by a forked child. The test's process opens /dev/fuse and mounts with
 * that descriptor; the child then takes the user's ids and answers the kernel's requests from a
 * fixed tree of one folder and one file. Failures are kept or returned as text, not thrown. A FUSE
 * mount stays private only if the thread's PrivateMounts is made before it and destroyed after it,
 * on the same thread.
 */
#include "support/user_mounts.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/fuse.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace quenlith::testing {
namespace {

// Follows FUSE_ROOT_ID, which is 1. The lookup reply hands this number to the kernel, which sends
// it back as nodeid in later requests for the file.
constexpr std::uint64_t kFileNode = 2;

// What the in-test server answers: the one folder and the one file, each root's, as any server may
// claim.
struct ServedTree {
    std::string name;
    std::string content;
    // Not closed with the struct: the constructor that opens it has to close it on each way out.
    int fd = -1;
};

// Header and payload go out in one writev, because the FUSE device takes each write as one whole
// reply. `unique` ties the reply to its request, and the error is sent negated: ENOENT (2) goes as
// -2. With size 0 only the 16-byte header is sent, and its len says 16.
void reply(int fd, std::uint64_t unique, int error, const void* payload = nullptr, std::size_t size = 0) {
    fuse_out_header header{};
    header.len = static_cast<std::uint32_t>(sizeof header + size);
    header.error = -error;
    header.unique = unique;
    iovec parts[2] = {{&header, sizeof header}, {const_cast<void*>(payload), size}};
    (void)!::writev(fd, parts, size == 0 ? 1 : 2);
}

// Whatever node is not the root gets the file's attributes, so callers check the node first.
fuse_attr attributesOf(const ServedTree& tree, std::uint64_t node) {
    fuse_attr attr{};
    attr.ino = node;
    attr.uid = 0;
    attr.gid = 0;
    attr.blksize = 4096;
    if (node == FUSE_ROOT_ID) {
        attr.mode = S_IFDIR | 0755;
        attr.nlink = 2;
    } else {
        attr.mode = S_IFREG | 0644;
        attr.nlink = 1;
        attr.size = tree.content.size();
        // Counted in units of 512 bytes, rounded up: 0 bytes give 0 blocks, 512 give 1, 513 give
        // 2.
        attr.blocks = (tree.content.size() + 511) / 512;
    }
    return attr;
}

// The server's loop, in its own process: answers until the file system goes.
[[noreturn]] void serve(const ServedTree& tree, std::vector<char>& buffer) {
    const int fd = tree.fd;
    for (;;) {
        // One read takes one whole request off the device, so nothing has to be pieced together
        // between rounds.
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ENOENT) {
                continue; // a request interrupted before it was read
            }
            ::_exit(0); // unmounted
        }
        // Without a full header there is no `unique` to reply to.
        if (static_cast<std::size_t>(got) < sizeof(fuse_in_header)) {
            continue;
        }
        fuse_in_header in{};
        std::memcpy(&in, buffer.data(), sizeof in);
        const char* argument = buffer.data() + sizeof in;
        const bool known = in.nodeid == FUSE_ROOT_ID || in.nodeid == kFileNode;
        switch (in.opcode) {
        case FUSE_INIT: {
            fuse_init_in init{};
            // Copies no more than arrived, so a shorter request leaves the remaining fields zero.
            std::memcpy(&init, argument, std::min(sizeof init, static_cast<std::size_t>(got) - sizeof in));
            fuse_init_out out{};
            out.major = FUSE_KERNEL_VERSION;
            // Both sides speak the lower minor version. The reply's size below follows this
            // choice, as kernels before minor 23 expect the shorter form.
            out.minor = std::min<std::uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
            out.max_readahead = init.max_readahead;
            out.max_background = 16;
            out.congestion_threshold = 12;
            out.max_write = 4096;
            out.time_gran = 1;
            reply(fd, in.unique, 0, &out, out.minor < 23 ? FUSE_COMPAT_22_INIT_OUT_SIZE : sizeof out);
            break;
        }
        case FUSE_LOOKUP:
            // The kernel sends the name with its ending zero byte, so it compares as a C string.
            if (in.nodeid == FUSE_ROOT_ID && tree.name == argument) {
                fuse_entry_out out{};
                out.nodeid = kFileNode;
                out.generation = 1;
                out.entry_valid = 1;
                out.attr_valid = 1;
                out.attr = attributesOf(tree, kFileNode);
                reply(fd, in.unique, 0, &out, sizeof out);
            } else {
                reply(fd, in.unique, ENOENT);
            }
            break;
        case FUSE_GETATTR:
            if (known) {
                fuse_attr_out out{};
                out.attr_valid = 1;
                out.attr = attributesOf(tree, in.nodeid);
                reply(fd, in.unique, 0, &out, sizeof out);
            } else {
                reply(fd, in.unique, ENOENT);
            }
            break;
        case FUSE_OPEN:
        case FUSE_OPENDIR: {
            // The file handle stays zero: no state is kept per open, and no later request is
            // matched by its handle.
            fuse_open_out out{};
            reply(fd, in.unique, known ? 0 : ENOENT, known ? &out : nullptr, known ? sizeof out : 0);
            break;
        }
        case FUSE_READ: {
            fuse_read_in read{};
            std::memcpy(&read, argument, std::min(sizeof read, static_cast<std::size_t>(got) - sizeof in));
            const auto& content = tree.content;
            // Both ends are clamped to the content. With 10 bytes, a read of 4096 at offset 4
            // gives 6; at offset 10 or beyond it gives 0, which the reader sees as the end of the
            // file.
            const std::size_t from = std::min<std::size_t>(read.offset, content.size());
            const std::size_t size = std::min<std::size_t>(read.size, content.size() - from);
            reply(fd, in.unique, 0, content.data() + from, size);
            break;
        }
        case FUSE_READDIR:
            reply(fd, in.unique, 0); // an empty listing: the tests name the file
            break;
        case FUSE_STATFS: {
            fuse_statfs_out out{};
            out.st.bsize = 4096;
            out.st.frsize = 4096;
            out.st.namelen = 255;
            reply(fd, in.unique, 0, &out, sizeof out);
            break;
        }
        case FUSE_RELEASE:
        case FUSE_RELEASEDIR:
        case FUSE_FLUSH:
            reply(fd, in.unique, 0);
            break;
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT:
            break; // answered by no reply
        case FUSE_DESTROY:
            reply(fd, in.unique, 0);
            ::_exit(0);
        default:
            reply(fd, in.unique, ENOSYS); // the kernel remembers, and asks no more
            break;
        }
    }
}

// To be called before the next system call, such as the close that follows in some callers, since
// that may change errno.
std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

} // namespace

PrivateMounts::PrivateMounts() {
    // Opened before the thread leaves, as the destructor needs it to find the way back. The
    // thread's own entry is used because threads of one process can be in different mount
    // namespaces.
    original_ = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (original_ < 0) {
        unavailable_ = errnoText("the thread's mount namespace cannot be opened");
        return;
    }
    if (::unshare(CLONE_NEWNS) != 0) {
        unavailable_ = errnoText("no mount namespace of the test's own");
        ::close(original_);
        // Tells the destructor that there is no namespace to return to.
        original_ = -1;
        return;
    }
    // The new namespace starts with the old one's propagation settings, so a shared mount would
    // pass new mounts on to the machine's. If this fails, original_ stays open, and the destructor
    // still brings the thread back.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        unavailable_ = errnoText("the test's mounts cannot be kept to its namespace");
    }
}

// Has to run on the thread that made the object, since setns moves only its caller.
PrivateMounts::~PrivateMounts() {
    if (original_ >= 0) {
        (void)::setns(original_, CLONE_NEWNS);
        ::close(original_);
    }
}

std::optional<std::string> PrivateMounts::mountTmpfs(const std::filesystem::path& folder, unsigned long flags,
                                                     const std::string& options) {
    // Without a private namespace nothing is mounted, as the tmpfs would then land in the
    // machine's own tree.
    if (unavailable_) {
        return unavailable_;
    }
    if (::mount("quenlith-test", folder.c_str(), "tmpfs", flags, options.c_str()) != 0) {
        return errnoText("tmpfs at " + folder.string());
    }
    return std::nullopt;
}

UserFuseMount::UserFuseMount(const std::filesystem::path& mountPoint, const std::string& name,
                             const std::string& content, const Options& options)
    : mountPoint_(mountPoint) {
    ServedTree tree{name, content, ::open("/dev/fuse", O_RDWR | O_CLOEXEC)};
    if (tree.fd < 0) {
        failure_ = errnoText("/dev/fuse");
        return;
    }
    // fusermount3's own mount: the user's ids, nosuid and nodev, the server's descriptor.
    std::string data = "fd=" + std::to_string(tree.fd) + ",rootmode=40000,user_id=" + std::to_string(options.user) +
                       ",group_id=" + std::to_string(options.group);
    if (options.allowOther) {
        data += ",allow_other";
    }
    const unsigned long flags = options.nosuid ? MS_NODEV | MS_NOSUID : MS_NODEV;
    if (::mount("quenlith-test", mountPoint.c_str(), "fuse.quenlith-test", flags, data.c_str()) != 0) {
        failure_ = errnoText("FUSE at " + mountPoint.string());
        ::close(tree.fd);
        return;
    }
    // Set before the fork, so that the destructor unmounts even when no server could be started.
    mounted_ = true;
    // The kernel refuses reads into less than FUSE_MIN_READ_BUFFER; the extra mebibyte is far more
    // than the 4096 bytes of max_write need. Allocated before the fork, so the child only uses it.
    std::vector<char> buffer(FUSE_MIN_READ_BUFFER + 1024 * 1024);
    const pid_t parent = ::getpid();
    server_ = ::fork();
    if (server_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A child whose parent is already gone ends here. The user id is changed last, because
        // without root's id the group changes would be refused.
        if (::getppid() != parent || ::setgroups(0, nullptr) != 0 ||
            ::setresgid(options.group, options.group, options.group) != 0 ||
            ::setresuid(options.user, options.user, options.user) != 0) {
            ::_exit(1);
        }
        // Never returns, so the lines below run in the parent only. The parent closes its copy of
        // the descriptor, so that it does not keep the connection alive once the server has ended.
        serve(tree, buffer);
    }
    ::close(tree.fd);
    if (server_ < 0) {
        failure_ = errnoText("the FUSE server cannot be started");
    }
}

// Detaching takes the mount out of the tree at once, even while files in it are open. It goes by
// path, so the thread must still be in the namespace where the mount was made. The server is then
// killed and waited for, which leaves no zombie.
UserFuseMount::~UserFuseMount() {
    if (mounted_) {
        (void)::umount2(mountPoint_.c_str(), MNT_DETACH);
    }
    if (server_ > 0) {
        ::kill(server_, SIGKILL);
        int status = 0;
        while (::waitpid(server_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

} // namespace quenlith::testing
