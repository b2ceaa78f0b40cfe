/*
 * Turns a model file's name into its full path in the given folder, and yields it only if stat
 * finds something there.
 */
#include "model/wrapper/model_catalog.hpp"

#include <sys/stat.h>

namespace quenlith::model {

std::optional<std::string> ModelCatalog::resolve(std::string_view fileName, const std::string& modelsDirectory) {
    // An empty folder must be refused first, since back() below needs a non-empty string.
    if (modelsDirectory.empty()) {
        return std::nullopt;
    }
    std::string path = modelsDirectory;
    if (path.back() != '/') {
        path.push_back('/');
    }
    path.append(fileName);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return path;
}

} // namespace quenlith::model
