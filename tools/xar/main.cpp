// The archiver of installer packages:
//
//   xar -tf <archive>                       lists every entry, in the archive's order, one per line
//   xar -xf <archive> -C <folder> <name>... extracts the named top-level files into <folder>
//
// A signed package is read up to its signature trailer. Extraction never replaces an existing entry.
// Exit status 0, 1 when reading or extracting fails, 2 for an unusable command line.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/fs/at.hpp"
#include "platform/packages/byte_source.hpp"
#include "platform/packages/signed_package.hpp"
#include "platform/packages/xar_archive.hpp"

namespace fs = quenlith::platform::fs;
namespace packages = quenlith::platform::packages;

namespace {

// Members of an installer package are small files and its scripts; nothing is extracted beyond this.
constexpr std::uint64_t kMaximumMemberBytes = std::uint64_t{8} << 30;

int usage() {
    std::fprintf(stderr, "Usage: xar -tf ARCHIVE | xar -xf ARCHIVE -C FOLDER NAME...\n");
    return 2;
}

int fail(const std::string& message) {
    std::fprintf(stderr, "xar: %s\n", message.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    // "-t -f archive" is the same as "-tf archive".
    if (arguments.size() >= 3 && (arguments[0] == "-t" || arguments[0] == "-x") && arguments[1] == "-f") {
        arguments[0] += "f";
        arguments.erase(arguments.begin() + 1);
    }
    if (arguments.size() < 2 || (arguments[0] != "-tf" && arguments[0] != "-xf")) {
        return usage();
    }
    const bool list = arguments[0] == "-tf";
    if ((list && arguments.size() != 2) || (!list && (arguments.size() < 5 || arguments[2] != "-C"))) {
        return usage();
    }
    auto fd = fs::openAt(AT_FDCWD, arguments[1], O_RDONLY | O_NONBLOCK);
    auto st = fd ? fs::statFd(fd->get()) : std::unexpected(fd.error());
    if (!st || !S_ISREG(st->st_mode)) {
        return fail("cannot read " + arguments[1]);
    }
    const packages::FileBytes file(fd->get(), static_cast<std::uint64_t>(st->st_size));
    auto parts = packages::locatePackageParts(file);
    if (!parts) {
        return fail(parts.error().message);
    }
    const packages::LeadingBytes archive(file, parts->archiveSize);
    if (list) {
        auto entries = packages::listXarEntries(archive);
        if (!entries) {
            return fail(entries.error().message);
        }
        for (const auto& entry : *entries) {
            std::printf("%s\n", entry.name.c_str());
        }
        return 0;
    }
    auto folder = fs::openDirectory(arguments[3]);
    if (!folder) {
        return fail("cannot open " + arguments[3]);
    }
    for (std::size_t i = 4; i < arguments.size(); ++i) {
        if (auto extracted = packages::extractXarMember(archive, arguments[i], folder->get(), kMaximumMemberBytes);
            !extracted) {
            return fail(extracted.error().message);
        }
    }
    return 0;
}
