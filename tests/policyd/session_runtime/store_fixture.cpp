/*
 * Gives policy store tests a real folder on disk, over which they open stores or handle files
 * directly. The constructor sets the path, and the file helpers join a bare name to it. The two
 * record helpers make a record for a generation and the bytes that can be written for it.
 */
#include "store_fixture.hpp"

#include <fcntl.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "fixtures.hpp"
#include "policy_shared/domain/policy_validation.hpp"

namespace quenlith::policyd::testing {

StoreFolder::StoreFolder() : path_(root_.path() / "var/lib/Quenlith") {
    std::filesystem::create_directories(path_);
    // create_directories leaves the mode to the umask, so 0700 is set explicitly.
    if (::chmod(path_.c_str(), 0700) != 0) {
        throw std::runtime_error("chmod of the state folder failed");
    }
}

std::unique_ptr<PolicyStore> StoreFolder::store(PolicyStoreFailureInjector injector) const {
    return std::make_unique<PolicyStore>(path_, ::geteuid(), ::getegid(), std::move(injector));
}

void StoreFolder::write(const std::string& name, const std::string& bytes, mode_t mode) const {
    const auto file = path_ / name;
    {
        // The inner scope closes the stream first, so the bytes are flushed before a mode such as
        // 0400 takes the write right away.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    if (::chmod(file.c_str(), mode) != 0) {
        throw std::runtime_error("chmod failed");
    }
}

std::optional<std::string> StoreFolder::read(const std::string& name) const {
    std::ifstream in(path_ / name, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream s;
    // An empty file puts nothing into s, yet str() still gives an empty string, so empty and
    // absent files stay distinct.
    s << in.rdbuf();
    return s.str();
}

bool StoreFolder::exists(const std::string& name) const {
    struct stat st {};
    // lstat does not follow links, so a dangling symlink counts as existing although read() gives
    // none for it.
    return ::lstat((path_ / name).c_str(), &st) == 0;
}

std::vector<std::string> StoreFolder::names() const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
        out.push_back(entry.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> StoreFolder::temporaries() const {
    std::vector<std::string> out;
    for (const auto& name : names()) {
        if (PolicyStore::isRecognizedTemporary(name)) {
            out.push_back(name);
        }
    }
    return out;
}

policy::PolicyRecord recordAt(std::int64_t generation) {
    policy::PolicyRecord record = activeRecord();
    record.storeGeneration = generation;
    record.active->goal = "Finish draft " + std::to_string(generation);
    return record;
}

std::string bytesOf(const policy::PolicyRecord& record) {
    auto bytes = policy::PolicyValidation::canonicalData(record);
    if (!bytes) {
        throw std::runtime_error("fixture record is not valid: " + bytes.error().path);
    }
    return *bytes;
}

} // namespace quenlith::policyd::testing
