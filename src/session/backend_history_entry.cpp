/*
 * Turns a history entry into its JSON form and shortens the reasoning to one bounded line on the
 * way. The entry itself keeps the full text, since the bounding works on a copy.
 */
#include "session/backend_history_entry.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>

namespace quenlith::session {
namespace {

constexpr std::int32_t kMaximumCharacters = 240;

} // namespace

platform::json::Value BackendHistoryEntry::asDict() const {
    return platform::json::Value{
        {"timestamp", timestamp},
        {"app_name", appName},
        {"result", result},
        {"reasoning", boundedGUIRationale(reasoning)},
    };
}

std::string boundedGUIRationale(std::string_view text) {
    const auto source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    // Control characters become spaces, then every run of white space becomes one space.
    icu::UnicodeString line;
    bool pendingSpace = false;
    for (std::int32_t i = 0; i < source.length();) {
        const UChar32 c = source.char32At(i);
        i += U16_LENGTH(c);
        if (u_charType(c) == U_CONTROL_CHAR || u_isUWhiteSpace(c)) {
            // A space is only noted here and written before the next visible character. Leading
            // space is dropped because the line is still empty, and trailing space because nothing
            // follows: "\t a\n\nb " gives "a b".
            pendingSpace = !line.isEmpty();
            continue;
        }
        if (pendingSpace) {
            line.append(static_cast<UChar>(u' '));
            pendingSpace = false;
        }
        line.append(c);
    }

    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // If the iterator cannot be created, the collapsed line is returned at full length.
    if (U_SUCCESS(status)) {
        characters->setText(line);
        std::int32_t count = 0;
        std::int32_t cut = 0; // the end of the 239th character
        for (std::int32_t end = characters->next(); end != icu::BreakIterator::DONE; end = characters->next()) {
            ++count;
            if (count == kMaximumCharacters - 1) {
                cut = end;
            }
            // The cut waits for character 241: a text of 240 stays whole, while one of 241 keeps
            // 239 plus the ellipsis, again 240. Cutting at a recorded boundary avoids splitting a
            // combined character.
            if (count > kMaximumCharacters) {
                line.truncate(cut);
                line.append(static_cast<UChar>(0x2026));
                break;
            }
        }
    }
    std::string out;
    line.toUTF8String(out);
    return out;
}

} // namespace quenlith::session
