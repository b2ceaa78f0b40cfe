#include "support/temp_root.hpp"

#include "support/product_group.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace quenlith::testing {

TempRoot::TempRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quenlith-test-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary root");
    }
    path_ = buffer.data();
    // The product's group of this root is this test process's from now on, whoever makes it.
    holdProductGroup(layout());
}

TempRoot::~TempRoot() {
    std::error_code ignored;
    // Tests may leave read-only folders behind; make them writable so the tree can go.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
        }
    }
    std::filesystem::remove_all(path_, ignored);
    // The product's group of this root, whether the test or an installer it ran made it.
    removeProductGroup(layout());
}

std::optional<std::filesystem::path> sharedTestData(const std::filesystem::path& relative) {
    const char* source = std::getenv("QUENLITH_SOURCE_DIR");
    const std::filesystem::path base = std::filesystem::path(source != nullptr ? source : QUENLITH_SOURCE_DIR) /
                                       ".." / "shared" / "testdata";
    const auto path = base / relative;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        return std::nullopt;
    }
    return path;
}

} // namespace quenlith::testing
