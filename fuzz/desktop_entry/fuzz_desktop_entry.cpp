// Desktop entry files come from the users' own application folders, read by the root daemon: any
// text either gives an entry or none, and the program of any Exec= value is a text without the
// quoting that surrounded it, never longer than the value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/workspace/desktop_entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto entry = quenlith::platform::workspace::parseDesktopEntry(text);
    if (entry && entry->exec.size() > text.size()) {
        std::abort();
    }
    const auto program = quenlith::platform::workspace::desktopEntryProgram(entry ? std::string_view(entry->exec) : text);
    if (program && (program->empty() || program->size() > (entry ? entry->exec.size() : text.size()))) {
        std::abort();
    }
    return 0;
}
