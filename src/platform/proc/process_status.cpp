#include "platform/proc/process_status.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include "platform/proc/text_fields.hpp"

namespace quenlith::platform::proc {
namespace {

// A line of a status file is a few dozen bytes; a longer one than this (only "Groups:" grows) is passed
// over unread, unless it is the line of a field, which the kernel never writes that long.
constexpr std::size_t kLineWindow = 4096;

constexpr std::string_view kSeparators = " \t";

enum class Field { parent, tracer, uids, gids, namespacePids, threads, executable, library, resident, anonymous, swap };

struct FieldName {
    std::string_view key;
    Field field;
};

constexpr FieldName kFields[] = {
    {"PPid", Field::parent},        {"TracerPid", Field::tracer},  {"Uid", Field::uids},
    {"Gid", Field::gids},           {"NSpid", Field::namespacePids}, {"Threads", Field::threads},
    {"VmExe", Field::executable},   {"VmLib", Field::library},     {"VmRSS", Field::resident},
    {"RssAnon", Field::anonymous},  {"VmSwap", Field::swap},
};

const FieldName* fieldOf(std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
        return nullptr;
    }
    const auto key = line.substr(0, colon);
    for (const auto& name : kFields) {
        if (name.key == key) {
            return &name;
        }
    }
    return nullptr;
}

template <class T>
bool decimal(std::string_view text, T& value) {
    // Unsigned: no sign is accepted, and every character must be a digit.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

bool pidValue(std::string_view text, pid_t& pid) {
    unsigned value = 0;
    if (!decimal(text, value) || value > static_cast<unsigned>(std::numeric_limits<pid_t>::max())) {
        return false;
    }
    pid = static_cast<pid_t>(value);
    return true;
}

// Takes exactly the fields of `value` into `out` (one for each of its elements).
template <std::size_t Count>
bool exactly(std::string_view value, std::string_view (&out)[Count]) {
    for (auto& field : out) {
        field = nextField(value, kSeparators);
        if (field.empty()) {
            return false;
        }
    }
    return nextField(value, kSeparators).empty();
}

std::optional<pid_t> onePid(std::string_view value) {
    std::string_view field[1];
    pid_t pid = 0;
    if (!exactly(value, field) || !pidValue(field[0], pid)) {
        return std::nullopt;
    }
    return pid;
}

std::optional<std::uint64_t> oneCount(std::string_view value) {
    std::string_view field[1];
    std::uint64_t count = 0;
    if (!exactly(value, field) || !decimal(field[0], count)) {
        return std::nullopt;
    }
    return count;
}

// "    1234 kB"
std::optional<std::uint64_t> kibibytes(std::string_view value) {
    std::string_view fields[2];
    std::uint64_t count = 0;
    if (!exactly(value, fields) || !decimal(fields[0], count) || fields[1] != "kB") {
        return std::nullopt;
    }
    return count;
}

// "1000\t1000\t1000\t1000": real, effective, saved, file system.
std::optional<StatusIds> ids(std::string_view value) {
    std::string_view fields[4];
    StatusIds out;
    if (!exactly(value, fields) || !decimal(fields[0], out.real) || !decimal(fields[1], out.effective) ||
        !decimal(fields[2], out.saved) || !decimal(fields[3], out.filesystem)) {
        return std::nullopt;
    }
    return out;
}

std::optional<NamespacePids> namespacePids(std::string_view value) {
    NamespacePids out;
    for (auto field = nextField(value, kSeparators); !field.empty(); field = nextField(value, kSeparators)) {
        if (!pidValue(field, out.innermost)) {
            return std::nullopt;
        }
        ++out.levels;
    }
    if (out.levels == 0) {
        return std::nullopt;
    }
    return out;
}

// Sets `slot` from `value`; false when the line is malformed or its field was already set.
template <class T>
bool assign(std::optional<T>& slot, std::optional<T> value) {
    if (slot || !value) {
        return false;
    }
    slot = std::move(value);
    return true;
}

// Takes in the lines of a status text one at a time.
class StatusLines {
public:
    // False when the line is of a field and not as the kernel writes it, or repeats that field.
    bool add(std::string_view line) {
        const FieldName* name = fieldOf(line);
        if (name == nullptr) {
            return true;
        }
        const auto value = line.substr(name->key.size() + 1);
        switch (name->field) {
        case Field::parent:
            return assign(status_.parentPid, onePid(value));
        case Field::tracer:
            return assign(status_.tracerPid, onePid(value));
        case Field::uids:
            return assign(status_.uids, ids(value));
        case Field::gids:
            return assign(status_.gids, ids(value));
        case Field::namespacePids:
            return assign(status_.namespacePids, namespacePids(value));
        case Field::threads:
            return assign(status_.threads, oneCount(value));
        case Field::executable:
            return assign(status_.executableKiB, kibibytes(value));
        case Field::library:
            return assign(status_.libraryKiB, kibibytes(value));
        case Field::resident:
            return assign(status_.residentKiB, kibibytes(value));
        case Field::anonymous:
            return assign(status_.anonymousResidentKiB, kibibytes(value));
        case Field::swap:
            return assign(status_.swapKiB, kibibytes(value));
        }
        return false;
    }

    const ProcessStatus& status() const { return status_; }

private:
    ProcessStatus status_;
};

} // namespace

std::expected<ProcessStatus, int> parseProcessStatus(std::string_view text) {
    StatusLines lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        if (!lines.add(text.substr(0, end))) {
            return std::unexpected(EIO);
        }
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    }
    return lines.status();
}

std::expected<ProcessStatus, int> readProcessStatus(int statusFile) {
    char window[kLineWindow];
    std::size_t held = 0;  // the start of an unfinished line, at the window's start
    bool passing = false;  // inside a line longer than the window, which is not read
    std::uint64_t offset = 0;
    StatusLines lines;
    for (;;) {
        const std::size_t asked = sizeof window - held;
        const ssize_t n = ::pread(statusFile, window + held, asked, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(errno);
        }
        if (n == 0) {
            break;
        }
        offset += static_cast<std::uint64_t>(n);
        if (offset > kProcessStatusLimit) {
            return std::unexpected(EFBIG);
        }
        const std::string_view text(window, held + static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (auto end = text.find('\n'); end != std::string_view::npos; end = text.find('\n', start)) {
            if (passing) {
                passing = false;
            } else if (!lines.add(text.substr(start, end - start))) {
                return std::unexpected(EIO);
            }
            start = end + 1;
        }
        const std::string_view rest = text.substr(start);
        if (passing) {
            held = 0;
        } else if (rest.size() == sizeof window) {
            if (fieldOf(rest) != nullptr) {
                return std::unexpected(EIO);
            }
            passing = true;
            held = 0;
        } else {
            std::memmove(window, rest.data(), rest.size());
            held = rest.size();
        }
        // The kernel fills a read of such a file as far as its text goes: a read that came back short
        // with the text ending in a line break has reached the end, and no further read is made just to
        // be told so (this runs for every process of every scan).
        if (static_cast<std::size_t>(n) < asked && held == 0 && !passing) {
            break;
        }
    }
    if (held > 0 && !passing && !lines.add(std::string_view(window, held))) {
        return std::unexpected(EIO);
    }
    return lines.status();
}

std::expected<ProcessStatus, int> readProcessStatusAt(int directory, const char* path) {
    const int fd = ::openat(directory, path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return std::unexpected(errno);
    }
    auto status = readProcessStatus(fd);
    ::close(fd);
    return status;
}

} // namespace quenlith::platform::proc
