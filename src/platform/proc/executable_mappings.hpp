#pragma once

#include <expected>
#include <vector>

#include "platform/proc/interpreted_program.hpp"

namespace quenlith::platform::proc {

// The files a process maps with execute permission, each file once (its first mapping), in the order
// of its memory map: what a check of every program a process runs starts from. Read through the
// kernel's memory-map query (PROCMAP_QUERY, Linux 6.11 and later), which visits only such mappings and
// prints no paths, where the kernel answers it; otherwise from the memory-map text. The query leaves
// `path` empty (the mapping's map_files entry reaches the file); the text fills it. Fails with the
// errno of the reads (ESRCH or ENOENT once the process has ended).
std::expected<std::vector<FileMapping>, int> executableFileMappings(int processDirectory);

} // namespace quenlith::platform::proc
