/*
 * Converts launchctl target strings to and from a domain, user id and label, refusing malformed
 * text with an empty optional. The label check is shared with the property-list parser, so jobs
 * and targets obey the same naming rule.
 */
#include "platform/launch/domain_target.hpp"

#include <sys/stat.h>

#include <charconv>

namespace quenlith::platform::launch {
namespace {

std::optional<uid_t> parseUID(std::string_view text) {
    // Ten digits is the length of 4294967295, so longer text cannot fit. "0" passes, "01" does
    // not.
    if (text.empty() || text.size() > 10 || (text.size() > 1 && text.front() == '0')) {
        return std::nullopt;
    }
    unsigned long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Parsing stops at the first non-digit, so "50x" leaves `end` short of the text's end. The
    // excluded value 4294967295 is (uid_t)-1, which calls such as chown read as "leave unchanged".
    if (error != std::errc{} || end != text.data() + text.size() || value >= 4294967295ULL) {
        return std::nullopt;
    }
    return static_cast<uid_t>(value);
}

} // namespace

std::string DomainTarget::text() const {
    std::string out = domain == Domain::system ? "system" : "gui/" + std::to_string(uid);
    if (!label.empty()) {
        out += "/" + label;
    }
    return out;
}

bool isValidLabel(std::string_view label) {
    // Refusing a leading dot rules out "." and "..", and as '/' is not allowed either, a label is
    // always a single path component.
    if (label.empty() || label.size() > 255 || label.front() == '.') {
        return false;
    }
    for (const char c : label) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

std::optional<DomainTarget> parseDomainTarget(std::string_view text) {
    DomainTarget target;
    std::string_view rest;
    if (text == "system") {
        return target;
    }
    if (text.starts_with("system/")) {
        rest = text.substr(7);
        if (!isValidLabel(rest)) {
            return std::nullopt;
        }
        target.label = std::string(rest);
        return target;
    }
    if (!text.starts_with("gui/")) {
        return std::nullopt;
    }
    // For "gui/501/a", `rest` is "501/a" and `slash` is 3, giving uid 501 and label "a". Without a
    // slash the whole rest is the uid; "gui/501/" is refused for its empty label.
    rest = text.substr(4);
    const auto slash = rest.find('/');
    const auto uid = parseUID(rest.substr(0, slash));
    if (!uid) {
        return std::nullopt;
    }
    target.domain = DomainTarget::Domain::gui;
    target.uid = *uid;
    if (slash != std::string_view::npos) {
        const auto label = rest.substr(slash + 1);
        if (!isValidLabel(label)) {
            return std::nullopt;
        }
        target.label = std::string(label);
    }
    return target;
}

bool guiDomainExists(const layout::Layout& layout, uid_t uid) {
    struct stat st {};
    const auto folder = layout.resolve("/run/user/" + std::to_string(uid));
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace quenlith::platform::launch
