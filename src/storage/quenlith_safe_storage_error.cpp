/*
 * Turns a safe-storage error into one line of text, choosing the wording by kind and adding the
 * folder or explanation where one was attached.
 */
#include "storage/quenlith_safe_storage_error.hpp"

#include <cstring>

namespace quenlith::storage {

std::string QuenlithSafeStorageError::description() const {
    switch (kind) {
    case Kind::io:
        if (!folder.empty()) {
            return operation + " failed (errno " + std::to_string(errorNumber) + ") at " + folder + ": " +
                   std::strerror(errorNumber);
        }
        return operation + " failed (errno " + std::to_string(errorNumber) + ")";
    case Kind::invalidName:
        return "invalid persistent-record name";
    case Kind::invalidData:
        return "persistent record failed validation";
    case Kind::unsafeDirectory:
        // The explanation wins over the folder, so a folder given together with an explanation
        // does not appear unless the explanation names it.
        if (!explanation.empty()) {
            return "persistent-record directory is not owner-controlled: " + explanation;
        }
        if (!folder.empty()) {
            return "persistent-record directory is not owner-controlled: " + folder;
        }
        return "persistent-record directory is not owner-controlled";
    case Kind::unsafeRecord:
        return "persistent record is not an owner-controlled regular file" + (folder.empty() ? "" : ": " + folder);
    }
    // Reached only when `kind` holds a value outside the enumerators, since every case above
    // returns.
    return "persistent-record operation failed";
}

} // namespace quenlith::storage
