#pragma once

namespace quenlith::platform::proc {

// What an ELF file is, as its headers tell, for telling a program apart from the libraries mapped
// beside it.
enum class ElfKind {
    notElf,       // not an ELF file of this machine's byte order, or its headers cannot be read
    program,      // an executable: fixed-address, or position-independent (flagged PIE, or with a
                  // program interpreter and no library name)
    sharedObject, // anything else a loader maps: a library (the C library, which also names an
                  // interpreter, is one: it carries its library name), the interpreter itself
};

// Reads the headers of the open regular file `fd` (by offset; its position is left alone). At most
// 256 program headers and 64 KiB of dynamic section are read.
ElfKind elfKindOf(int fd);

} // namespace quenlith::platform::proc
