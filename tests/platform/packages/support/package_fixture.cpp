/*
 * Builds, signs and runs tools on installer packages inside a temporary root, and makes odd
 * archives for tests of refusal. The constructor creates an anchor, issues an installer identity
 * from it and records the anchor in the root's trust file; build() signs with that identity by
 * default, and tool() passes the same root to the program it runs. rawXar and gzipCpio write
 * entries as the test gives them, while xarOf goes through the library's writer. These return byte
 * strings, which signedPackage can extend with a trailer and writeFile can put on disk. Failed
 * steps such as issuing, building or signing throw, so a test does not go on with half its setup.
 */
#include "platform/packages/support/package_fixture.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "platform/codesign/trust_anchors.hpp"
#include "platform/packages/byte_source.hpp"
#include "platform/packages/package_builder.hpp"
#include "platform/packages/package_info.hpp"
#include "platform/packages/signed_package.hpp"
#include "platform/packages/xar_archive.hpp"
#include "platform/proc/child_process.hpp"

namespace quenlith::testing::packages {

namespace pk = platform::packages;

std::filesystem::path buildToolFolder() { return std::filesystem::path(QUENLITH_BINARY_DIR) / "tools/bin"; }

void writeFile(const std::filesystem::path& path, const std::string& bytes, mode_t mode) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    out.close();
    // The stream creates a file with a mode cut down by the umask and leaves an existing file's
    // mode alone, so the mode is set explicitly. A script given as 0755 would otherwise not be
    // executable.
    if (::chmod(path.c_str(), mode) != 0) {
        throw std::runtime_error("chmod " + path.string());
    }
}

void writeScriptsFolder(const std::filesystem::path& folder, const std::vector<ScriptsFile>& files) {
    std::filesystem::create_directories(folder);
    // Entries are handled in order. writeFile creates missing parent folders, so a folder needs
    // its own entry only when it is empty or its mode matters; one without write permission
    // belongs after its files.
    for (const auto& file : files) {
        if (file.path.ends_with("/")) {
            std::filesystem::create_directories(folder / file.path);
            ::chmod((folder / file.path).c_str(), file.mode);
        } else {
            writeFile(folder / file.path, file.content, file.mode);
        }
    }
}

std::string readFile(const std::filesystem::path& path) {
    // A file that cannot be opened gives an empty string, not an error.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> listFolder(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code forms keep a missing folder from throwing: `ec` is set and the loop never
    // starts. An error midway ends the loop and keeps the names read so far.
    for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    // Directory order is unspecified, so sorting is what lets tests compare the result with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

PackageFixture::PackageFixture(std::filesystem::path toolFolder)
    : toolFolder_(std::move(toolFolder)), anchor_(cs::generateAnchorKey("Quenlith Test Anchor")) {
    std::filesystem::permissions(root(), std::filesystem::perms(0755));
    // Issued in the body because issue() signs with anchor_, which the initialiser list has made
    // by now.
    installer_ = issue("Quenlith Test", kTeam, cs::CertificateKind::developerIDInstaller);
    // This is the only anchor installed. Without it even installer_ would be an untrusted signer,
    // and an identity from any other anchor key remains one.
    if (auto installed = cs::installTrustAnchors(layout(), {anchor_.trustAnchor()}); !installed) {
        throw std::runtime_error(installed.error());
    }
}

cs::SigningIdentity PackageFixture::issue(const std::string& subject, const std::string& team,
                                          cs::CertificateKind kind) const {
    auto identity = cs::issueSigningIdentity(anchor_, subject, team, kind);
    if (!identity) {
        throw std::runtime_error(identity.error());
    }
    return *identity;
}

void PackageFixture::build(const std::string& identifier, const std::filesystem::path& scripts,
                           const std::filesystem::path& output, const cs::SigningIdentity* identity) const {
    // A null `identity` selects installer_, so ordinary tests need not name a signer.
    auto built = pk::buildPackage(pk::PackageInfo{identifier, "1.0", "/"}, scripts, output,
                                  identity != nullptr ? identity : &installer_);
    if (!built) {
        throw std::runtime_error("building " + output.string() + ": " + built.error().message);
    }
}

std::vector<std::string> PackageFixture::environment() const {
    // LC_ALL overrides the other locale settings, so the messages that tests search for do not
    // change with the machine's language.
    return {"QUENLITH_ROOT=" + root().string(), "QUENLITH_TOOL_DIR=" + toolFolder_.string(),
            "PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C", "LC_ALL=C"};
}

ToolResult PackageFixture::tool(const std::string& name, const std::vector<std::string>& arguments) const {
    platform::proc::ChildOptions options;
    options.environment = environment();
    options.output = platform::proc::ChildOutput::capture;
    options.outputLimit = 1 << 20;
    options.timeLimit = std::chrono::seconds(60);
    const auto run = platform::proc::runChild(toolFolder_ / name, arguments, options);
    // A child that did not start or did not exit normally, for instance one killed by a signal,
    // gives -1. No real exit status has that value, so a test expecting status 1 cannot mistake a
    // crash for a refusal.
    return ToolResult{run.exit && run.exit->exited ? run.exit->status : -1, run.output};
}

// Collects file data in `heap` while writing the table of contents, then joins header, compressed
// table and heap. Names, types and links enter the XML unescaped, so a `<` or `&` in them would
// change the markup itself.
std::string rawXar(const std::vector<RawXarEntry>& entries) {
    std::string heap;
    std::string toc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xar><toc>";
    int id = 1;
    for (const auto& entry : entries) {
        toc += "<file id=\"" + std::to_string(id++) + "\"><name>" + entry.name + "</name><type>" + entry.type +
               "</type><mode>0644</mode>";
        if (!entry.link.empty()) {
            toc += "<link type=\"file\">" + entry.link + "</link>";
        }
        if (!entry.data.empty()) {
            // Offsets count from the start of the heap, so they can be written before the table's
            // compressed size is known. Two entries of 5 and 3 bytes get offsets 0 and 5. Length
            // and size are equal because the data is stored as it is, and the offset must be taken
            // before the data is appended.
            toc += "<data><length>" + std::to_string(entry.data.size()) + "</length><offset>" +
                   std::to_string(heap.size()) + "</offset><size>" + std::to_string(entry.data.size()) +
                   "</size><encoding style=\"application/octet-stream\"/></data>";
            heap += entry.data;
        }
        toc += "</file>";
    }
    toc += "</toc></xar>";
    // compressBound gives the worst case; compress() then replaces it with the real length. The
    // resize below drops the unused tail, which would otherwise be counted in the header and shift
    // the heap.
    uLongf compressedSize = compressBound(toc.size());
    std::string compressed(compressedSize, '\0');
    if (compress(reinterpret_cast<Bytef*>(compressed.data()), &compressedSize, reinterpret_cast<const Bytef*>(toc.data()),
                 toc.size()) != Z_OK) {
        throw std::runtime_error("compress");
    }
    compressed.resize(compressedSize);
    std::string header = "xar!";
    // Writes the high byte first, as xar headers need: put(28, 2) appends 00 1c.
    auto put = [&header](std::uint64_t value, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) {
            header += static_cast<char>((value >> (8 * i)) & 0xff);
        }
    };
    // 28 is the sum of the header's fields: 4 for the magic, 2 + 2, 8 + 8, and 4 for the checksum
    // kind.
    put(28, 2);                // header size
    put(1, 2);                 // version
    put(compressed.size(), 8); // table of contents, compressed
    put(toc.size(), 8);        // and expanded
    put(0, 4);                 // no checksum
    return header + compressed + heap;
}

std::string gzipCpio(const std::vector<CpioEntry>& entries) {
    // The finished, compressed archive has to fit into this 1 MiB; the buffer does not grow.
    std::string bytes(1 << 20, '\0');
    std::size_t used = 0;
    std::unique_ptr<struct archive, decltype(&archive_write_free)> writer(archive_write_new(), archive_write_free);
    archive_write_set_format_cpio_newc(writer.get());
    archive_write_add_filter_gzip(writer.get());
    // A last block of 1 byte means no padding, so nothing follows the gzip stream.
    archive_write_set_bytes_in_last_block(writer.get(), 1);
    if (archive_write_open_memory(writer.get(), bytes.data(), bytes.size(), &used) != ARCHIVE_OK) {
        throw std::runtime_error("cpio writer");
    }
    for (const auto& item : entries) {
        std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(entry.get(), item.name.c_str());
        archive_entry_set_perm(entry.get(), item.mode);
        // Types without content keep size 0; the file case below sets the real one.
        archive_entry_set_size(entry.get(), 0);
        // The index in `entries` plus one, so the third entry gets inode 3. `item` must stay a
        // reference, as the subtraction needs a pointer into the vector. cpio readers match hard
        // links by inode, so distinct numbers keep separate entries apart.
        archive_entry_set_ino(entry.get(), static_cast<la_int64_t>(&item - entries.data()) + 1);
        archive_entry_set_nlink(entry.get(), 1);
        switch (item.type) {
        case CpioType::file:
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_size(entry.get(), static_cast<la_int64_t>(item.data.size()));
            break;
        case CpioType::directory:
            archive_entry_set_filetype(entry.get(), AE_IFDIR);
            break;
        case CpioType::symlink:
            archive_entry_set_filetype(entry.get(), AE_IFLNK);
            archive_entry_set_symlink(entry.get(), item.link.c_str());
            break;
        case CpioType::hardlink:
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_hardlink(entry.get(), item.link.c_str());
            archive_entry_set_nlink(entry.get(), 2);
            break;
        case CpioType::device:
            archive_entry_set_filetype(entry.get(), AE_IFCHR);
            // The device exists only as a header in the archive, so making it needs no privileges.
            archive_entry_set_rdev(entry.get(), makedev(1, 3));
            break;
        }
        // Anything but ARCHIVE_OK throws, warnings included, so an entry the writer had trouble
        // with does not slip into a test.
        if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK) {
            throw std::runtime_error("cpio entry " + item.name + ": " + archive_error_string(writer.get()));
        }
        if (item.type == CpioType::file && !item.data.empty()) {
            archive_write_data(writer.get(), item.data.data(), item.data.size());
        }
    }
    // Closing writes the end of the cpio archive and of the gzip stream, and only then is `used`
    // final. Leaving it to the unique_ptr would be too late, since `bytes` is cut to size and
    // returned first.
    archive_write_close(writer.get());
    bytes.resize(used);
    return bytes;
}

std::string xarOf(const std::vector<std::pair<std::string, std::string>>& members) {
    // The library's writer wants a file descriptor; an anonymous memory file provides one without
    // leaving anything on disk.
    const int fd = ::memfd_create("xar", MFD_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("memfd_create");
    }
    std::vector<pk::MemoryBytes> contents;
    // `list` keeps pointers to the elements of `contents`. Without the reserve, a growing vector
    // would move them and leave those pointers dangling.
    contents.reserve(members.size());
    std::vector<pk::XarMember> list;
    for (const auto& [name, content] : members) {
        contents.emplace_back(content);
        list.push_back(pk::XarMember{name, 0644, &contents.back()});
    }
    auto written = pk::writeXarArchive(fd, list);
    struct stat st {};
    ::fstat(fd, &st);
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    // Reads from offset 0 wherever the writer left the file position. Both results are judged only
    // after the close, so a failure does not leak the descriptor.
    const bool read = ::pread(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    if (!written || !read) {
        throw std::runtime_error("writing a xar archive");
    }
    return bytes;
}

std::string packageInfoOf(const std::string& identifier) {
    // The same version and last field as in build(), so crafted archives can carry the PackageInfo
    // of an ordinary package.
    return pk::packageInfoDocument(pk::PackageInfo{identifier, "1.0", "/"});
}

std::string signedPackage(const std::string& archive, const std::string& identifier, const cs::SigningIdentity& identity) {
    // The archive is signed as it stands, without having to be a valid one, so crafted archives
    // can carry a good signature. For the 21 bytes of "not really an archive" the statement
    // records size 21. An identity that is not an installer's makes this throw.
    auto trailer = pk::packageSignatureTrailer(pk::MemoryBytes(archive), identifier, identity);
    if (!trailer) {
        throw std::runtime_error(trailer.error().message);
    }
    return archive + *trailer;
}

} // namespace quenlith::testing::packages
