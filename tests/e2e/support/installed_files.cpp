/*
 * Lays out files and folders for a test: writeFile and copyProgram both have makeFolders prepare
 * the parent, then put the content in place and set the mode last.
 */
#include "installed_files.hpp"

#include <grp.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <sstream>
#include <vector>

namespace quenlith::testing::guardian {

namespace stdfs = std::filesystem;

std::string readText(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void makeFolders(const stdfs::path& folder, stdfs::perms mode) {
    std::vector<stdfs::path> missing;
    // Climbs to the nearest existing ancestor, collecting the deepest folder first; the second
    // loop runs backwards so that each parent exists before its child.
    for (auto p = folder; !stdfs::exists(p); p = p.parent_path()) {
        missing.push_back(p);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        stdfs::create_directory(*it);
        // The umask limits the mode create_directory gives, so the exact one is set afterwards.
        stdfs::permissions(*it, mode);
    }
}

void writeFile(const stdfs::path& path, const std::string& text, stdfs::perms mode) {
    makeFolders(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    stdfs::permissions(path, mode);
}

void copyProgram(const stdfs::path& from, const stdfs::path& to, stdfs::perms mode) {
    makeFolders(to.parent_path());
    stdfs::copy_file(from, to, stdfs::copy_options::overwrite_existing);
    if ((mode & stdfs::perms::set_gid) != stdfs::perms::none) {
        const struct group* nobody = ::getgrnam("nogroup");
        if (nobody == nullptr || ::chown(to.c_str(), 0, nobody->gr_gid) != 0) {
            throw std::runtime_error("cannot give " + to.string() + " the group nogroup");
        }
    }
    // Set after the chown, which can clear the set-group-ID bit.
    stdfs::permissions(to, mode);
}

} // namespace quenlith::testing::guardian
