#pragma once

#include <string>
#include <variant>

#include "policy_shared/domain/policy_validation_error.hpp"

namespace quenlith::policyd {

// The one error of the policy store. `detail` is the file name of `unsafeFile` and the operation code
// of `io` ("read", "rename", ...), empty otherwise.
struct PolicyStoreError {
    enum class Kind { unsafeFile, io, unsafeDirectory, noValidMirror, divergentGeneration, staleGeneration };
    Kind kind = Kind::io;
    std::string detail;

    static PolicyStoreError unsafeFile(std::string name) { return {Kind::unsafeFile, std::move(name)}; }
    static PolicyStoreError io(std::string operation) { return {Kind::io, std::move(operation)}; }
    static PolicyStoreError unsafeDirectory() { return {Kind::unsafeDirectory, {}}; }
    static PolicyStoreError noValidMirror() { return {Kind::noValidMirror, {}}; }
    static PolicyStoreError divergentGeneration() { return {Kind::divergentGeneration, {}}; }
    static PolicyStoreError staleGeneration() { return {Kind::staleGeneration, {}}; }

    // "unsafe policy state file: Policy.json", "policy store I/O failed: rename", ...
    std::string description() const;

    friend bool operator==(const PolicyStoreError&, const PolicyStoreError&) = default;
};

// What a durable-storage operation fails with: the store's own error, or the validation error of
// encoding a record or lease (and of decoding a stored lease).
using PolicyPersistenceError = std::variant<PolicyStoreError, policy::PolicyValidationError>;

std::string describe(const PolicyPersistenceError& error);

} // namespace quenlith::policyd
