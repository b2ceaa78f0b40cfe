#pragma once

#include <optional>

namespace quenlith::platform::fs {

// The group class of an object's access list. Once a list holds a named user or group entry, the
// group bits of the file mode show the list's mask, and the owning group's own permissions live in
// its group entry; a reader that checks exact modes needs both to tell a named grant from real
// group access. Permissions are bits of 4 read, 2 write, 1 execute.
struct AccessACLGroupClass {
    bool hasMask = false;              // the list has a mask (it holds named entries)
    unsigned maskPermissions = 0;      // the mask, when there is one
    unsigned owningGroupPermissions = 0; // the owning group's entry
    friend bool operator==(const AccessACLGroupClass&, const AccessACLGroupClass&) = default;
};

// Reads the access list of the object open at `fd` (not an O_PATH descriptor). A file system without
// access lists answers a class without mask, taken from the mode. No value when the list cannot be
// read.
std::optional<AccessACLGroupClass> accessACLGroupClass(int fd);

} // namespace quenlith::platform::fs
