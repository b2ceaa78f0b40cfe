// A cleaner for free-form model text: thinking tags and thinking paragraphs removed.
#include <array>
#include <vector>

#include "model/assessment/page_assessment.hpp"
#include "platform/text/white_space.hpp"

namespace quenlith::model {
namespace {

// Removes every "<tag>...</tag>" (shortest, across lines) by plain search, scanning on after each
// removal as a regular expression's replace-all would.
void removeTagged(std::string& text, std::string_view tag) {
    // Both markers are matched exactly, so a tag in other letter case or with attributes stays in
    // the text.
    const std::string open = "<" + std::string(tag) + ">";
    const std::string close = "</" + std::string(tag) + ">";
    std::size_t from = 0;
    while (true) {
        const std::size_t start = text.find(open, from);
        if (start == std::string::npos) {
            return;
        }
        // The search starts behind the opening tag and takes the first closing one, so nested
        // blocks end at the inner close. An opening tag with no close ends the work and leaves the
        // remaining text whole.
        const std::size_t end = text.find(close, start + open.size());
        if (end == std::string::npos) {
            return;
        }
        text.erase(start, end + close.size() - start);
        // What followed the block now begins at start. Going on from there means a tag formed by
        // the join is not seen: "<thi<think>x</think>nk>" becomes "<think>" and stays.
        from = start;
    }
}

// Only A to Z change, so the bytes of multi-byte UTF-8 characters pass through untouched and the
// length stays the same.
std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// Expects a line already trimmed and lowercased, since all the words here are lowercase. A verdict
// counts only at the very end: "so it is fine" matches, "fine." does not.
bool endsThinking(const std::string& line) {
    if (line.starts_with("classification:")) {
        return true;
    }
    constexpr std::array<std::string_view, 5> verdicts = {"fine", "distraction", "focused", "distracting", "neutral"};
    for (std::string_view word : verdicts) {
        if (line.ends_with(word)) {
            return true;
        }
    }
    return false;
}

} // namespace

std::string cleanModelResponse(std::string_view text) {
    std::string work(text);
    removeTagged(work, "think");
    removeTagged(work, "thought");

    // These views point into work, which must stay unchanged until the lines are joined.
    std::vector<std::string_view> kept;
    bool thinking = false;
    std::string_view rest = work;
    while (true) {
        const std::size_t newline = rest.find('\n');
        const std::string_view line = rest.substr(0, newline);
        const std::string folded = lowerAscii(platform::text::trimWhiteSpace(line));
        if (thinking) {
            if (endsThinking(folded)) {
                // The line that ends the thinking carries the answer, so it is kept: "Thinking:
                // hm\nmaybe\nClassification: Focused" leaves only the last line.
                kept.push_back(line);
                thinking = false;
            }
        } else if (folded.starts_with("thinking process:") || folded.starts_with("thinking:")) {
            // The opening line is dropped without being tested for a verdict. If no later line
            // ends the thinking, everything after it is dropped too.
            thinking = true;
        } else {
            kept.push_back(line);
        }
        // Checked after the line is handled, so a last line without a line break is still
        // processed.
        if (newline == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(newline + 1);
    }
    std::string joined;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) {
            joined.push_back('\n');
        }
        joined.append(kept[i]);
    }
    return std::string(platform::text::trimWhiteSpace(joined));
}

} // namespace quenlith::model
