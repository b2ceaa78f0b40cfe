/*
 * Parses the text of a desktop entry file and cuts the program out of its Exec value. Two layers
 * of escapes are undone in turn: parseDesktopEntry handles the string escapes of a value, and
 * desktopEntryProgram then handles the quoting of the command line. Both work on text alone, so
 * reading the file and finding the program are left to the caller.
 */
#include "platform/workspace/desktop_entry.hpp"

namespace quenlith::platform::workspace {
namespace {

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    // A carriage return is cut at the end only, which lets files with CRLF line ends parse like
    // others.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

// The string escapes of desktop entry values: \s \n \t \r \\.
std::string unescapeValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A lone backslash at the end of the value is kept, as there is nothing for it to escape.
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        switch (value[++i]) {
        case 's': out += ' '; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '\\': out += '\\'; break;
        default:
            // An unknown escape keeps its backslash, so that \" in an Exec value reaches
            // desktopEntryProgram unchanged.
            out += '\\';
            out += value[i];
        }
    }
    return out;
}

} // namespace

std::optional<DesktopEntry> parseDesktopEntry(std::string_view text) {
    DesktopEntry entry;
    bool inGroup = false;
    bool found = false;
    bool haveType = false, haveName = false, haveExec = false, haveHidden = false, haveNoDisplay = false,
         haveIcon = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = trim(text.substr(0, end));
        // A last line without a newline is still read; the text is then empty and the loop ends.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (line.front() == '[') {
            inGroup = line == "[Desktop Entry]";
            found = found || inGroup;
            continue;
        }
        if (!inGroup) {
            continue;
        }
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        const std::string_view key = trim(line.substr(0, equals));
        const std::string value = unescapeValue(trim(line.substr(equals + 1)));
        // Flags mark the keys already met, since an empty first value, as in "Name=", also counts
        // and must shut out later ones.
        if (key == "Type" && !haveType) {
            entry.type = value;
            haveType = true;
        } else if (key == "Name" && !haveName) {
            entry.name = value;
            haveName = true;
        } else if (key == "Exec" && !haveExec) {
            entry.exec = value;
            haveExec = true;
        } else if (key == "Hidden" && !haveHidden) {
            entry.hidden = value == "true";
            haveHidden = true;
        } else if (key == "NoDisplay" && !haveNoDisplay) {
            entry.noDisplay = value == "true";
            haveNoDisplay = true;
        } else if (key == "Icon" && !haveIcon) {
            entry.icon = value;
            haveIcon = true;
        }
    }
    if (!found) {
        return std::nullopt;
    }
    return entry;
}

std::optional<std::string> desktopEntryProgram(std::string_view exec) {
    std::size_t i = 0;
    while (i < exec.size() && (exec[i] == ' ' || exec[i] == '\t')) {
        ++i;
    }
    if (i == exec.size()) {
        return std::nullopt;
    }
    std::string program;
    if (exec[i] == '"') {
        // Inside quotes a backslash escapes ", `, $ and itself.
        for (++i; i < exec.size(); ++i) {
            if (exec[i] == '"') {
                // Whatever follows the closing quote is ignored, and "" names no program.
                return program.empty() ? std::nullopt : std::optional<std::string>(program);
            }
            if (exec[i] == '\\' && i + 1 < exec.size()) {
                ++i;
            }
            program += exec[i];
        }
        return std::nullopt;
    }
    // The first character is no blank, so the program has at least one character. Quotes and
    // backslashes inside an unquoted word stay as they are.
    while (i < exec.size() && exec[i] != ' ' && exec[i] != '\t') {
        program += exec[i++];
    }
    return program;
}

} // namespace quenlith::platform::workspace
