/*
 * Lists a folder's entry names in a fixed order, so that callers can compare the whole inventory
 * with an expected list; a failure to open or list the folder is returned as an error.
 */
#include "update_helper/directory_names.hpp"

#include <algorithm>

#include "platform/fs/at.hpp"
#include "platform/fs/directory_listing.hpp"

namespace quenlith::update_helper {

HelperResult<std::vector<std::string>> sortedNames(const std::filesystem::path& folder) {
    auto fd = platform::fs::openDirectory(folder.string());
    if (!fd) {
        return failWithErrno(fd.error());
    }
    auto listing = platform::fs::listDirectory(fd->get(), 1024);
    if (!listing) {
        return failWithErrno(listing.error());
    }
    std::vector<std::string> names;
    for (auto& entry : listing->entries) {
        names.push_back(std::move(entry.name));
    }
    // Byte order, independent of locale, so capitals precede small letters.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace quenlith::update_helper
