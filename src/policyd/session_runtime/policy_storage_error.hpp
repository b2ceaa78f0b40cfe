#pragma once

#include <string>

namespace quenlith::policyd {

// Why a storage operation of the runtime (record load or commit, lease file, service-transaction
// folder, status file) did not complete. `busy`: another storage operation was in flight, so this
// one never started; callers answer the result code "busy". `failed`: the operation itself failed;
// `message` describes how.
struct PolicyStorageError {
    enum class Kind { busy, failed };
    Kind kind = Kind::failed;
    std::string message;

    static PolicyStorageError busy() { return {Kind::busy, "busy"}; }
    static PolicyStorageError failed(std::string message) { return {Kind::failed, std::move(message)}; }
    bool isBusy() const { return kind == Kind::busy; }

    friend bool operator==(const PolicyStorageError&, const PolicyStorageError&) = default;
};

} // namespace quenlith::policyd
