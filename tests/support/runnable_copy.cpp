/*
 * Puts a copy of a program into a folder with a fixed mode and returns its path. Both public
 * functions share one helper and differ only in the mode they pass. A copy already there is
 * returned as it is; otherwise missing folders are made first.
 */
#include "support/runnable_copy.hpp"

#include <stdexcept>
#include <system_error>
#include <vector>

namespace quenlith::testing {

namespace {

std::filesystem::path copyWithMode(const std::filesystem::path& program, const std::filesystem::path& folder,
                                   std::filesystem::perms mode) {
    const auto copy = folder / program.filename();
    std::error_code error;
    if (std::filesystem::exists(copy, error)) {
        return copy;
    }
    std::vector<std::filesystem::path> missing;
    // Collects deepest first: for /a/b/c with only /a present, the list is /a/b/c, /a/b.
    for (auto p = folder; !p.empty() && !std::filesystem::exists(p, error); p = p.parent_path()) {
        missing.push_back(p);
    }
    // Reversed, so a parent exists before its child. The mode is set separately because the umask
    // can narrow what create_directory gives.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        std::filesystem::create_directory(*it, error);
        std::filesystem::permissions(*it, std::filesystem::perms(0755), error);
    }
    // Copied under a temporary name and renamed, so a concurrent first use never runs half a file.
    const auto temporary = folder / ("." + program.filename().string() + ".copying");
    std::filesystem::copy_file(program, temporary, std::filesystem::copy_options::overwrite_existing, error);
    if (!error) {
        // Set before the rename, so the final name never shows another mode.
        std::filesystem::permissions(temporary, mode, error);
    }
    if (!error) {
        std::filesystem::rename(temporary, copy, error);
    }
    if (error) {
        throw std::runtime_error("cannot copy " + program.string() + " to " + folder.string() + ": " +
                                 error.message());
    }
    return copy;
}

} // namespace

std::filesystem::path runnableCopy(const std::filesystem::path& program, const std::filesystem::path& folder) {
    return copyWithMode(program, folder, std::filesystem::perms(0755));
}

std::filesystem::path executeOnlyCopy(const std::filesystem::path& program, const std::filesystem::path& folder) {
    return copyWithMode(program, folder, std::filesystem::perms(0711));
}

} // namespace quenlith::testing
