#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/layout/layout.hpp"

namespace quenlith::platform::codesign {

// Code that carries no signature of ours but that this system vouches for by where it is installed.
//
// Platform code (what requirements call "anchor apple"): a program installed by the distribution, a
// file under "/usr" or "/bin" that is root's alone, with every folder up to the root (the one rule for
// code, platform/fs/roots_own_code.hpp: never on FUSE or a nosuid mount).
//
// Installed browsers: browsers carry no vendor signatures on Linux, so the running image at one of
// their vendors' root-owned installation paths (every folder above it owned by root, not writable by
// group or others) counts as signed by that vendor: it has the browser catalogue's identifier, the
// vendor's team as its leaf certificate's organisational unit (when the vendor has one in the
// catalogue), a Developer ID chain, and so satisfies "anchor apple generic".
struct VouchedBrowser {
    std::string_view path;           // the Linux installation path of the browser's main program
    std::string_view identifier;     // the catalogue's identifier
    std::string_view teamIdentifier; // the vendor's team, empty when the catalogue names none
    std::string_view vendor;         // shown as the certificate subject
    std::string_view desktopID;      // the desktop file ID the browser's package installs; its entry
                                     // stands for this program (whose Exec= is often a wrapper script)
};

std::span<const VouchedBrowser> vouchedBrowsers();

// Both take the path the code was found at (under the layout's root) and the status of the file that
// was actually opened; the file at the path must be that same file.
bool isPlatformCode(const layout::Layout& layout, const std::filesystem::path& path, const struct stat& opened);

// The folders one series of checks (the mappings of one process) found to be root's alone, each with
// every folder above it: the many libraries of one folder then read that folder's chain once. Made
// afresh for each series, never kept.
struct RootFolderMemo {
    std::unordered_map<std::string, bool> closed; // folder -> it and its parents are root's alone
};
// The same for whatever file is at `path` now (a link is not followed), as a memory map names it: there
// is no opened file to hold it to.
bool isPlatformCode(const layout::Layout& layout, const std::filesystem::path& path, RootFolderMemo& memo);
const VouchedBrowser* vouchedBrowserAt(const layout::Layout& layout, const std::filesystem::path& path,
                                       const struct stat& opened);

} // namespace quenlith::platform::codesign
