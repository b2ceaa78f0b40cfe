#include "storage/quenlith_safe_storage_error.hpp"

namespace quenlith::storage {

std::string QuenlithSafeStorageError::description() const {
    switch (kind) {
    case Kind::io:
        return operation + " failed (errno " + std::to_string(errorNumber) + ")";
    case Kind::invalidName:
        return "invalid persistent-record name";
    case Kind::invalidData:
        return "persistent record failed validation";
    case Kind::unsafeDirectory:
        return "persistent-record directory is not owner-controlled";
    case Kind::unsafeRecord:
        return "persistent record is not an owner-controlled regular file";
    }
    return "persistent-record operation failed";
}

} // namespace quenlith::storage
