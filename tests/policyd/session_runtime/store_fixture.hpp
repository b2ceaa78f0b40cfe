#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "policy_shared/domain/policy_record.hpp"
#include "policyd/session_runtime/policy_store.hpp"
#include "support/temp_root.hpp"

namespace quenlith::policyd::testing {

// A state folder (mode 0700, owned by the test's own user) under a temporary root, and stores over it
// that expect that owner.
class StoreFolder {
public:
    StoreFolder();
    const std::filesystem::path& path() const { return path_; }
    std::unique_ptr<PolicyStore> store(PolicyStoreFailureInjector injector = {}) const;

    // A file written directly, bypassing the store.
    void write(const std::string& name, const std::string& bytes, mode_t mode = 0600) const;
    // The file's bytes, or none when absent.
    std::optional<std::string> read(const std::string& name) const;
    bool exists(const std::string& name) const;
    // Every name in the folder, sorted.
    std::vector<std::string> names() const;
    // Names of recognised temporaries.
    std::vector<std::string> temporaries() const;

private:
    quenlith::testing::TempRoot root_;
    std::filesystem::path path_;
};

// A valid record of generation `generation` whose content also depends on the generation.
policy::PolicyRecord recordAt(std::int64_t generation);
// Its canonical bytes.
std::string bytesOf(const policy::PolicyRecord& record);

} // namespace quenlith::policyd::testing
