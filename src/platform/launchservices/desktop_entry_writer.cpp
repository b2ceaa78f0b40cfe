/*
 * Renders an application's name, program and icon as desktop entry text, and checks identifiers
 * for use as file names. desktopEntryText gives no value when a field cannot be written, so
 * callers never get a partial entry. The identifier is not part of the text and has to be checked
 * separately.
 */
#include "platform/launchservices/desktop_entry_writer.hpp"

namespace quenlith::platform::launchservices {
namespace {

bool hasControlCharacter(std::string_view text) {
    // unsigned char matters: with a signed char, UTF-8 bytes from 0x80 up would be negative and
    // count as control characters. Newlines must be caught because they would start another line
    // of the entry.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            return true;
        }
    }
    return false;
}

// The escaping every string value gets: a backslash is written twice.
std::string escapedValue(std::string_view text) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '\\') {
            out += '\\';
        }
    }
    return out;
}

} // namespace

std::optional<std::string> execArgument(std::string_view path) {
    if (path.empty() || hasControlCharacter(path)) {
        return std::nullopt;
    }
    constexpr std::string_view kReserved = " \t\"'\\><~|&;$*?#()`";
    const bool quoted = path.find_first_of(kReserved) != std::string_view::npos;
    std::string argument;
    if (quoted) {
        argument += '"';
    }
    for (char c : path) {
        if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) {
            argument += '\\';
        }
        argument += c;
        // '%' is doubled with or without quotes, since Exec uses it for field codes.
        if (c == '%') {
            argument += '%';
        }
    }
    if (quoted) {
        argument += '"';
    }
    // The second escaping layer works on the finished argument: /a$b becomes "/a\$b" and then
    // "/a\\$b", and one backslash in a path ends up as four.
    return escapedValue(argument);
}

bool isDesktopIdentifier(std::string_view identifier) {
    if (identifier.empty() || identifier.size() > 250 || identifier.front() == '.') {
        return false;
    }
    for (char c : identifier) {
        // With no slash allowed, the name cannot lead to another folder.
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                             c == '-' || c == '_';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> desktopEntryText(const ApplicationEntry& entry) {
    const std::string executable = entry.executable.string();
    auto exec = execArgument(executable);
    if (!exec || entry.name.empty() || hasControlCharacter(entry.name) ||
        (entry.icon && hasControlCharacter(entry.icon->string()))) {
        return std::nullopt;
    }
    std::string text = "[Desktop Entry]\nType=Application\n";
    text += "Name=" + escapedValue(entry.name) + "\n";
    text += "Exec=" + *exec + "\n";
    // TryExec is a plain string, not a command line, so it takes the path without quotes or
    // doubled '%': /opt/50%/app stays so here but is /opt/50%%/app in Exec.
    text += "TryExec=" + escapedValue(executable) + "\n";
    if (entry.icon) {
        text += "Icon=" + escapedValue(entry.icon->string()) + "\n";
    }
    return text;
}

} // namespace quenlith::platform::launchservices
