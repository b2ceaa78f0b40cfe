/*
 * Sorts an open file into program, shared object or neither. The entry point checks the
 * identification bytes and picks the 32-bit or 64-bit instance of one template, which reads the
 * file header, then the program headers, then the dynamic section, each found through the one
 * before. A read that fails at a step it needs ends the walk with notElf.
 */
#include "platform/proc/elf_program.hpp"

#include <elf.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace quenlith::platform::proc {
namespace {

constexpr std::size_t kMaximumProgramHeaders = 256;
constexpr std::uint64_t kMaximumDynamicBytes = 64 * 1024;

// Reads exactly `size` bytes at `offset`.
bool readAt(int fd, void* into, std::size_t size, std::uint64_t offset) {
    auto* bytes = static_cast<unsigned char*>(into);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the file ended before `size` bytes: without this return the loop would spin
        // forever on a truncated file.
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

template <class Ehdr, class Phdr, class Dyn>
ElfKind kindOf(int fd) {
    Ehdr header{};
    if (!readAt(fd, &header, sizeof header, 0)) {
        return ElfKind::notElf;
    }
    if (header.e_type == ET_EXEC) {
        return ElfKind::program;
    }
    if (header.e_type != ET_DYN) {
        return ElfKind::sharedObject;
    }
    // The table is read straight into an array of Phdr, so the file's entry size must match; the
    // count limit bounds the allocation.
    if (header.e_phentsize != sizeof(Phdr) || header.e_phnum == 0 || header.e_phnum > kMaximumProgramHeaders) {
        return ElfKind::notElf;
    }
    std::vector<Phdr> headers(header.e_phnum);
    if (!readAt(fd, headers.data(), headers.size() * sizeof(Phdr), header.e_phoff)) {
        return ElfKind::notElf;
    }
    bool interpreter = false;
    const Phdr* dynamic = nullptr;
    for (const auto& h : headers) {
        if (h.p_type == PT_INTERP) {
            interpreter = true;
        } else if (h.p_type == PT_DYNAMIC) {
            dynamic = &h;
        }
    }
    bool pie = false;
    bool libraryName = false;
    if (dynamic != nullptr && dynamic->p_filesz > 0) {
        // A longer section is cut, not refused, and the division drops a partial entry: 40 bytes
        // of 16-byte entries give 2.
        const std::uint64_t bytes = std::min<std::uint64_t>(dynamic->p_filesz, kMaximumDynamicBytes);
        std::vector<Dyn> entries(bytes / sizeof(Dyn));
        if (!readAt(fd, entries.data(), entries.size() * sizeof(Dyn), dynamic->p_offset)) {
            return ElfKind::notElf;
        }
        for (const auto& entry : entries) {
            if (entry.d_tag == DT_NULL) {
                break;
            }
            if (entry.d_tag == DT_FLAGS_1 && (entry.d_un.d_val & DF_1_PIE) != 0) {
                pie = true;
            } else if (entry.d_tag == DT_SONAME) {
                libraryName = true;
            }
        }
    }
    // The PIE flag wins even over a library name, and it alone marks a position-independent
    // program without an interpreter.
    return pie || (interpreter && !libraryName) ? ElfKind::program : ElfKind::sharedObject;
}

} // namespace

ElfKind elfKindOf(int fd) {
    unsigned char ident[EI_NIDENT] = {};
    if (!readAt(fd, ident, sizeof ident, 0) || ident[EI_MAG0] != ELFMAG0 || ident[EI_MAG1] != ELFMAG1 ||
        ident[EI_MAG2] != ELFMAG2 || ident[EI_MAG3] != ELFMAG3 || ident[EI_VERSION] != EV_CURRENT) {
        return ElfKind::notElf;
    }
    // Header fields are used later without byte swapping, so the other byte order is turned away
    // here.
    const unsigned char ownOrder = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
    if (ident[EI_DATA] != ownOrder) {
        return ElfKind::notElf;
    }
    switch (ident[EI_CLASS]) {
    case ELFCLASS64:
        return kindOf<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn>(fd);
    case ELFCLASS32:
        return kindOf<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn>(fd);
    default:
        return ElfKind::notElf;
    }
}

} // namespace quenlith::platform::proc
