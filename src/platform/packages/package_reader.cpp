/*
 * Streams a package, a xar archive holding PackageInfo and a gzip-compressed cpio archive named
 * Scripts, to a visitor, and builds on that an expansion into a new folder. The reading side lists
 * the xar members first, then walks the archive again and feeds the data of Scripts straight into
 * a second reader, without a temporary file. An entry of Scripts is checked before the visitor
 * hears of it, but earlier entries have been visited by then. So when a later one is refused, the
 * expansion has files to take away again, and it sets the final folder modes after the last entry.
 */
#include "platform/packages/package_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "platform/fs/at.hpp"
#include "platform/fs/io.hpp"
#include "platform/packages/archive_handle.hpp"
#include "platform/packages/file_tree.hpp"
#include "platform/packages/package_info.hpp"
#include "platform/packages/xar_archive.hpp"
#include "platform/text/relative_path.hpp"
#include "platform/fs/path_component.hpp"

namespace quenlith::platform::packages {
namespace {

// The buffer size of the read loops here, and so the longest chunk a visitor gets: a file of
// 150000 bytes arrives as 65536, 65536 and 18928.
constexpr std::size_t kBlock = 1 << 16;

PackageError unsafe(const std::string& message) { return PackageError{PackageErrorCode::unsafeEntry, message}; }

// Splits at the last slash, as leafOf does: "a/b/c" gives "a/b" here and "c" there. A name without
// a slash has the empty parent, which stands for the Scripts folder itself.
std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string leafOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The outer archive's data, read by the inner (cpio) reader.
struct OuterData {
    // Borrowed from readPackageArchive, and positioned on the Scripts member. It must stay on that
    // member while the inner reader works, since each refill takes the current member's data.
    struct archive* outer = nullptr;
    std::vector<char> block = std::vector<char>(kBlock);
};

// The inner reader's read callback. The bytes handed out stay in the block of `source`, which the
// next call overwrites. 0 tells the inner reader that Scripts has ended, and -1 that reading
// failed; the outer reader's message is copied over first, because callers report errors from the
// inner one.
la_ssize_t readOuter(struct archive* inner, void* data, const void** buffer) {
    auto* source = static_cast<OuterData*>(data);
    const la_ssize_t n = archive_read_data(source->outer, source->block.data(), source->block.size());
    if (n < 0) {
        archive_set_error(inner, EIO, "%s", detail::archiveMessage(source->outer, "cannot read Scripts").c_str());
        return -1;
    }
    *buffer = source->block.data();
    return n;
}

// Expects `outer` to stand on the header of PackageInfo, and reads its data to the end.
std::expected<std::string, PackageError> readPackageInfoData(struct archive* outer) {
    std::string bytes;
    std::vector<char> block(kBlock);
    for (;;) {
        const la_ssize_t n = archive_read_data(outer, block.data(), block.size());
        if (n < 0) {
            return std::unexpected(detail::archiveError(outer, "cannot read PackageInfo"));
        }
        if (n == 0) {
            return bytes;
        }
        // Checked before the append, so the string does not outgrow the bound whatever size the
        // archive declares: 65536 bytes in all pass, one more is refused.
        if (bytes.size() + static_cast<std::size_t>(n) > kMaximumPackageInfoBytes) {
            return std::unexpected(PackageError{PackageErrorCode::invalidPackageInfo, "PackageInfo is larger than 65536 bytes"});
        }
        bytes.append(block.data(), static_cast<std::size_t>(n));
    }
}

// Walks the cpio archive inside the current outer member. The checks on an entry come before its
// first visitor call, and a file is then told as beginFile, any number of fileData calls and
// endFile. An error from the visitor ends the walk and is passed on unchanged.
std::expected<void, PackageError> readScripts(struct archive* outer, PackageVisitor& visitor,
                                              const ExpansionLimits& limits) {
    // Declared before `inner`, so it is destroyed after it: the inner reader keeps a pointer to it
    // for its callback.
    OuterData source{outer};
    detail::ReadArchive inner(archive_read_new());
    if (!inner) {
        return std::unexpected(PackageError{PackageErrorCode::ioError, "cannot make an archive reader"});
    }
    archive_read_support_filter_gzip(inner.get());
    archive_read_support_format_cpio(inner.get());
    if (archive_read_open(inner.get(), &source, nullptr, readOuter, nullptr) != ARCHIVE_OK) {
        return std::unexpected(detail::archiveError(inner.get(), "Scripts is not a gzip cpio archive"));
    }
    std::set<std::string> seen;
    std::set<std::string> folders;
    std::size_t entries = 0;
    std::uint64_t total = 0;
    bool first = true;
    std::vector<char> block(kBlock);
    for (;;) {
        struct archive_entry* entry = nullptr;
        const int status = archive_read_next_header(inner.get(), &entry);
        // Warnings are refused too: any status other than success or the end of the archive ends
        // the read.
        if (status != ARCHIVE_OK && status != ARCHIVE_EOF) {
            return std::unexpected(detail::archiveError(inner.get(), "Scripts is not a gzip cpio archive"));
        }
        // The format is settled once a header has been read, so it is checked after the first one,
        // and before the end is accepted, so that an archive without entries must pass as well.
        // The count of 2 is gzip plus the pass-through stage libarchive counts below it; a second
        // compression layer would make it 3.
        if (first) {
            first = false;
            if (archive_filter_count(inner.get()) != 2 || archive_filter_code(inner.get(), 0) != ARCHIVE_FILTER_GZIP ||
                archive_format(inner.get()) != ARCHIVE_FORMAT_CPIO_SVR4_NOCRC) {
                return std::unexpected(PackageError{PackageErrorCode::malformedArchive,
                                                    "Scripts is not a gzip-compressed cpio archive of the newc format"});
            }
        }
        if (status == ARCHIVE_EOF) {
            return {};
        }
        const char* name = archive_entry_pathname(entry);
        const std::string path = name != nullptr ? name : "";
        if (!text::isSafeRelativePath(path)) {
            return std::unexpected(unsafe("Scripts holds an entry with an unsafe name: \"" + path + "\""));
        }
        if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr) {
            return std::unexpected(unsafe("Scripts holds a link: " + path));
        }
        // The permission bits and the set-group-ID bit of the programs a user runs (the lifecycle
        // accepts that bit only on those, and gives them the product's group); never set-user-ID.
        ScriptsEntry item{path, false, static_cast<unsigned>(archive_entry_perm(entry) & 02777), 0};
        const auto type = archive_entry_filetype(entry);
        if (type == AE_IFDIR) {
            item.directory = true;
        } else if (type == AE_IFREG) {
            // The first name of a hard-linked file carries no link target, so the check above lets
            // it through; its link count gives it away. Folders are exempt, as their count
            // normally exceeds one.
            if (archive_entry_nlink(entry) > 1) {
                return std::unexpected(unsafe("Scripts holds a hard link: " + path));
            }
            // Must come before the cast below, which would turn a negative size into a huge
            // positive one.
            if (archive_entry_size(entry) < 0) {
                return std::unexpected(PackageError{PackageErrorCode::malformedArchive, "Scripts holds an entry without a size"});
            }
            item.size = static_cast<std::uint64_t>(archive_entry_size(entry));
        } else {
            return std::unexpected(unsafe("Scripts holds a device, a link or another special entry: " + path));
        }
        if (!seen.insert(path).second) {
            return std::unexpected(unsafe("Scripts names " + path + " twice"));
        }
        // `folders` holds just the entries that were folders, so "a/b" is refused both when "a"
        // has not come yet and when "a" is a file. FolderWriter relies on this order: it opens the
        // parent of what it creates and does not make missing ones.
        if (const auto parent = parentOf(path); !parent.empty() && !folders.contains(parent)) {
            return std::unexpected(unsafe("Scripts lists " + path + " before its folder"));
        }
        if (++entries > limits.maximumEntries) {
            return std::unexpected(PackageError{PackageErrorCode::tooLarge, "Scripts holds too many entries"});
        }
        // Subtracting keeps the comparison from overflowing, and cannot wrap because `total` never
        // exceeds the bound. With a bound of 100 and a total of 70, a file of 30 passes and one of
        // 31 is refused before any of it is written.
        if (item.size > limits.maximumBytes - total) {
            return std::unexpected(PackageError{PackageErrorCode::tooLarge, "Scripts expands beyond its bound"});
        }
        total += item.size;
        if (item.directory) {
            folders.insert(path);
            if (auto visited = visitor.directory(item); !visited) {
                return visited;
            }
            continue;
        }
        if (auto visited = visitor.beginFile(item); !visited) {
            return visited;
        }
        // An empty file skips fileData altogether: its beginFile is followed directly by endFile.
        for (;;) {
            const la_ssize_t n = archive_read_data(inner.get(), block.data(), block.size());
            if (n < 0) {
                return std::unexpected(detail::archiveError(inner.get(), "cannot read " + path + " in Scripts"));
            }
            if (n == 0) {
                break;
            }
            if (auto visited = visitor.fileData(std::string_view(block.data(), static_cast<std::size_t>(n))); !visited) {
                return visited;
            }
        }
        if (auto visited = visitor.endFile(); !visited) {
            return visited;
        }
    }
}

// Writes what it visits below a new destination folder.
class FolderWriter final : public PackageVisitor {
public:
    // Both descriptors are borrowed: whoever makes the writer keeps them open for as long as it is
    // used.
    FolderWriter(int destinationFd, int scriptsFd) : destination_(destinationFd), scripts_(scriptsFd) {}

    // Kept beside the written file so that expandPackage can answer the content without reading it
    // back.
    std::string packageInfoBytes;

    std::expected<void, PackageError> packageInfo(std::string_view bytes) override {
        packageInfoBytes = std::string(bytes);
        auto out = fs::openAt(destination_, std::string(kPackageInfoMember), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (!out) {
            return std::unexpected(systemPackageError("cannot create PackageInfo", out.error()));
        }
        if (auto w = fs::writeAll(out->get(), bytes); !w) {
            return std::unexpected(systemPackageError("cannot write PackageInfo", w.error()));
        }
        // The process's umask may have taken bits from the mode given at creation: under a umask
        // of 077 the file starts as 0600, and this makes it 0644.
        if (auto m = fs::changeMode(out->get(), 0644); !m) {
            return std::unexpected(systemPackageError("cannot set the mode of PackageInfo", m.error()));
        }
        return {};
    }

    std::expected<void, PackageError> directory(const ScriptsEntry& entry) override {
        auto parent = openParent(entry.path);
        if (!parent) {
            return std::unexpected(parent.error());
        }
        // Made with 0700 whatever the entry asks for, so that entries can still be created in it;
        // finish() applies the mode noted below.
        if (auto made = fs::mkdirAt(parent->get(), leafOf(entry.path), 0700); !made) {
            return std::unexpected(systemPackageError("cannot create " + entry.path, made.error()));
        }
        folders_.emplace_back(entry.path, entry.mode);
        return {};
    }

    std::expected<void, PackageError> beginFile(const ScriptsEntry& entry) override {
        auto parent = openParent(entry.path);
        if (!parent) {
            return std::unexpected(parent.error());
        }
        // O_EXCL makes an existing name an error instead of writing into it. The file stays 0600
        // until endFile, so it is not executable or open to others while incomplete.
        auto out = fs::openAt(parent->get(), leafOf(entry.path), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (!out) {
            return std::unexpected(systemPackageError("cannot create " + entry.path, out.error()));
        }
        file_ = std::move(*out);
        filePath_ = entry.path;
        fileMode_ = entry.mode;
        return {};
    }

    std::expected<void, PackageError> fileData(std::string_view chunk) override {
        if (auto w = fs::writeAll(file_.get(), chunk); !w) {
            return std::unexpected(systemPackageError("cannot write " + filePath_, w.error()));
        }
        return {};
    }

    // The mode follows the data because on Linux a write by an unprivileged process can clear the
    // set-group-ID bit. Closing explicitly lets an error that shows up only then fail the
    // expansion, where a destructor would drop it.
    std::expected<void, PackageError> endFile() override {
        if (auto m = fs::changeMode(file_.get(), fileMode_); !m) {
            return std::unexpected(systemPackageError("cannot set the mode of " + filePath_, m.error()));
        }
        if (file_.close() != 0) {
            return std::unexpected(systemPackageError("cannot write " + filePath_, EIO));
        }
        return {};
    }

    // Folders get their modes last, deepest first, so a read-only folder was still writable while
    // its contents were made.
    std::expected<void, PackageError> finish() {
        // Folders were noted in archive order, where a parent precedes its children, so going
        // backwards reaches "a/b" before "a". The other way round, a mode on "a" without search
        // permission could keep openParent from reaching "a/b".
        for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
            auto parent = openParent(it->first);
            if (!parent) {
                return std::unexpected(parent.error());
            }
            auto folder = fs::openDirectoryAt(parent->get(), leafOf(it->first));
            if (!folder || !fs::changeMode(folder->get(), it->second)) {
                return std::unexpected(PackageError{PackageErrorCode::ioError, "cannot set the mode of " + it->first});
            }
        }
        return {};
    }

private:
    int destination_;
    int scripts_;
    // Open from beginFile to endFile, with its path and mode alongside; one file is written at a
    // time.
    fs::UniqueFd file_;
    std::string filePath_;
    unsigned fileMode_ = 0;
    std::vector<std::pair<std::string, unsigned>> folders_;

    // Answers a descriptor of the folder that holds `path`, walking down from Scripts one
    // component at a time. Opening "." first gives the caller a descriptor of its own even for a
    // top-level entry, so scripts_ is not closed with it.
    std::expected<fs::UniqueFd, PackageError> openParent(const std::string& path) {
        auto current = fs::openDirectoryAt(scripts_, ".");
        if (!current) {
            return std::unexpected(systemPackageError("cannot open Scripts", current.error()));
        }
        const std::string parent = parentOf(path);
        std::size_t start = 0;
        // For the parent "a/b" (3 characters) the first round opens "a" and moves `start` to 2,
        // the second opens "b" and moves it to 4, which ends the loop.
        while (!parent.empty() && start <= parent.size()) {
            const auto end = std::min(parent.find('/', start), parent.size());
            auto next = fs::openDirectoryAt(current->get(), parent.substr(start, end - start));
            if (!next) {
                return std::unexpected(systemPackageError("cannot open the folder of " + path, next.error()));
            }
            current = std::move(next);
            start = end + 1;
        }
        return std::move(*current);
    }
};

} // namespace

std::expected<void, PackageError> readPackageArchive(const ByteSource& archive, PackageVisitor& visitor,
                                                     const ExpansionLimits& limits) {
    auto members = listXarEntries(archive);
    if (!members) {
        return std::unexpected(members.error());
    }
    // Either order is accepted, so a visitor may get the scripts before the PackageInfo. Two
    // members of the same name fail both alternatives. All this is settled before the visitor's
    // first call.
    const bool shaped = members->size() == 2 && (*members)[0].regularFile && (*members)[1].regularFile &&
                        (((*members)[0].name == kPackageInfoMember && (*members)[1].name == kScriptsMember) ||
                         ((*members)[0].name == kScriptsMember && (*members)[1].name == kPackageInfoMember));
    if (!shaped) {
        std::string names;
        for (const auto& member : *members) {
            names += (names.empty() ? "\"" : ", \"") + member.name + "\"";
        }
        return std::unexpected(PackageError{PackageErrorCode::unexpectedMembers,
                                            "the package must hold exactly the files PackageInfo and Scripts, not " +
                                                (names.empty() ? std::string("nothing") : names)});
    }
    // Declared before the reader opened on it, and so destroyed after it.
    detail::SourceCursor cursor{&archive};
    auto reader = detail::openXarReader(cursor);
    if (!reader) {
        return std::unexpected(reader.error());
    }
    for (;;) {
        struct archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader->get(), &entry);
        if (status == ARCHIVE_EOF) {
            return {};
        }
        if (status != ARCHIVE_OK) {
            return std::unexpected(detail::archiveError(reader->get(), "the package's table of contents is unreadable"));
        }
        // An entry without a name becomes the empty string, which matches neither member and is
        // refused in the last branch.
        const std::string name = archive_entry_pathname(entry) != nullptr ? archive_entry_pathname(entry) : "";
        if (name == kPackageInfoMember) {
            auto bytes = readPackageInfoData(reader->get());
            if (!bytes) {
                return std::unexpected(bytes.error());
            }
            if (auto visited = visitor.packageInfo(*bytes); !visited) {
                return visited;
            }
        } else if (name == kScriptsMember) {
            if (auto read = readScripts(reader->get(), visitor, limits); !read) {
                return read;
            }
        } else {
            // The archive changed between the two passes.
            return std::unexpected(PackageError{PackageErrorCode::unexpectedMembers, "the package changed while it was read"});
        }
    }
}

std::expected<std::string, PackageError> expandPackage(const ByteSource& archive, const std::filesystem::path& destination,
                                                       const ExpansionLimits& limits) {
    const std::string name = destination.filename().string();
    if (!fs::isSinglePathComponent(name)) {
        return std::unexpected(PackageError{PackageErrorCode::unsafeEntry, "not a folder to expand into: " + destination.string()});
    }
    // A bare name such as "expanded" has no parent path and is made in the current directory.
    const std::filesystem::path parentPath = destination.has_parent_path() ? destination.parent_path() : ".";
    auto parent = fs::openDirectory(parentPath.string());
    if (!parent) {
        return std::unexpected(systemPackageError("cannot open " + parentPath.string(), parent.error()));
    }
    // Creating the folder is itself the test for an existing one, which leaves no gap between
    // looking and making. The returns up to here bypass `fail`, so a folder that was already there
    // is left untouched.
    if (auto made = fs::mkdirAt(parent->get(), name, 0700); !made) {
        if (made.error() == EEXIST) {
            return std::unexpected(PackageError{PackageErrorCode::destinationExists, destination.string() + " already exists"});
        }
        return std::unexpected(systemPackageError("cannot create " + destination.string(), made.error()));
    }
    auto destinationFd = fs::openDirectoryAt(parent->get(), name);
    std::optional<struct stat> made;
    if (destinationFd) {
        if (auto st = fs::statFd(destinationFd->get())) {
            made = *st;
        }
    }
    // Every failure after the folder was made goes through here. The contents are removed through
    // the open descriptor, and failures of the cleanup are dropped in favour of the error that
    // caused it.
    auto fail = [&](PackageError error) -> std::expected<std::string, PackageError> {
        // Only the folder made here is removed, and only while the name still leads to it.
        if (destinationFd && made) {
            (void)removeFolderContents(destinationFd->get());
            if (auto now = fs::statAt(parent->get(), name); now && fs::sameFile(*now, *made)) {
                (void)fs::removeDirectoryAt(parent->get(), name);
            }
        }
        return std::unexpected(std::move(error));
    };
    if (!destinationFd || !made) {
        return fail(systemPackageError("cannot open " + destination.string(), destinationFd ? EIO : destinationFd.error()));
    }
    // Made before reading, because the writer needs its descriptor; it therefore exists even when
    // the archive lists no entries.
    if (auto scripts = fs::mkdirAt(destinationFd->get(), std::string(kScriptsMember), 0700); !scripts) {
        return fail(systemPackageError("cannot create Scripts", scripts.error()));
    }
    auto scriptsFd = fs::openDirectoryAt(destinationFd->get(), std::string(kScriptsMember));
    if (!scriptsFd) {
        return fail(systemPackageError("cannot open Scripts", scriptsFd.error()));
    }
    FolderWriter writer(destinationFd->get(), scriptsFd->get());
    if (auto read = readPackageArchive(archive, writer, limits); !read) {
        return fail(read.error());
    }
    if (auto finished = writer.finish(); !finished) {
        return fail(finished.error());
    }
    // Opened to others as the last step: until then both folders are 0700, so other unprivileged
    // users cannot enter a half-written expansion.
    if (!fs::changeMode(scriptsFd->get(), 0755) || !fs::changeMode(destinationFd->get(), 0755)) {
        return fail(PackageError{PackageErrorCode::ioError, "cannot set the mode of " + destination.string()});
    }
    return std::move(writer.packageInfoBytes);
}

} // namespace quenlith::platform::packages
