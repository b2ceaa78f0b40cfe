#pragma once

#include <cstdint>
#include <string>

namespace quenlith::storage {

// Why a safe-storage operation failed. `description()` is the text callers show or log.
struct QuenlithSafeStorageError {
    enum class Kind { io, invalidName, invalidData, unsafeDirectory, unsafeRecord };

    Kind kind = Kind::io;
    std::string operation;     // io only: the operation text
    std::int32_t errorNumber = 0; // io only: the errno
    // Set only when the record was already moved into place and the directory flush that follows
    // failed: the new record is visible under its name even though the write reports an error.
    bool recordPublished = false;
    // The folder a directory walk stopped at, when it stopped at one, and for an unsafe folder why it
    // is unsafe and what mends it, in words for the person.
    std::string folder;
    std::string explanation;

    static QuenlithSafeStorageError io(std::string operationText, std::int32_t error) {
        return {Kind::io, std::move(operationText), error, false, {}, {}};
    }
    static QuenlithSafeStorageError invalidName() { return {Kind::invalidName, {}, 0, false, {}, {}}; }
    static QuenlithSafeStorageError invalidData() { return {Kind::invalidData, {}, 0, false, {}, {}}; }
    static QuenlithSafeStorageError unsafeDirectory() { return {Kind::unsafeDirectory, {}, 0, false, {}, {}}; }
    static QuenlithSafeStorageError unsafeRecord() { return {Kind::unsafeRecord, {}, 0, false, {}, {}}; }
    // The same error, at `folderPath` (with the explanation of why that folder is unsafe).
    QuenlithSafeStorageError at(std::string folderPath, std::string why = {}) const {
        auto located = *this;
        located.folder = std::move(folderPath);
        located.explanation = std::move(why);
        return located;
    }

    std::string description() const;

    friend bool operator==(const QuenlithSafeStorageError&, const QuenlithSafeStorageError&) = default;
};

} // namespace quenlith::storage
