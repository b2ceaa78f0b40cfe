/*
 * Reads a small fixed script form and runs the one command in it through an AdministratorRunner.
 * The source is cut into lines, each line is matched against its expected text, and the quoted
 * parts are decoded; a single mismatch refuses the whole source before anything runs. The runner's
 * outcome then becomes an error number, which selects one of the result strings the script itself
 * supplied.
 */
#include "platform/privileged/administrator_script.hpp"

#include <charconv>

namespace quenlith::platform::privileged {
namespace {

// The same upper bound that the broker's request decoder applies, so a script that parses is not
// turned away there for its time limit.
constexpr std::int64_t kMaximumTimeout = 86400;

// Reads a literal at the start of `text`; `text` is left after its closing quote.
std::optional<std::string> literal(std::string_view& text) {
    if (text.empty() || text.front() != '"') {
        return std::nullopt;
    }
    std::string value;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            // The view moves only here, on success; a refusal leaves it untouched. From "a\"b"
            // tail, the value is a"b and the view is left at the space before tail.
            text.remove_prefix(i + 1);
            return value;
        }
        // A raw line break must be written as an escape. Sources are already split at line feeds,
        // so in practice this catches a stray carriage return.
        if (c == '\r' || c == '\n') {
            return std::nullopt;
        }
        if (c != '\\') {
            value += c;
            continue;
        }
        // A backslash as the last character has nothing to escape; without this test the switch
        // would read past the end of the view.
        if (++i == text.size()) {
            return std::nullopt;
        }
        switch (text[i]) {
        case '\\':
            value += '\\';
            break;
        case '"':
            value += '"';
            break;
        case 'r':
            value += '\r';
            break;
        case 'n':
            value += '\n';
            break;
        case 't':
            value += '\t';
            break;
        default:
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Strips `expected` from the front of `text`, or leaves `text` as it was and answers false, so
// calls can be chained along one line.
bool consume(std::string_view& text, std::string_view expected) {
    if (!text.starts_with(expected)) {
        return false;
    }
    text.remove_prefix(expected.size());
    return true;
}

// `line` is exactly `prefix`, a literal and `suffix`.
std::optional<std::string> literalLine(std::string_view line, std::string_view prefix, std::string_view suffix = {}) {
    if (!consume(line, prefix)) {
        return std::nullopt;
    }
    auto value = literal(line);
    // The default suffix is empty, so anything after the closing quote is refused, a carriage
    // return from CRLF line ends included.
    if (!value || line != suffix) {
        return std::nullopt;
    }
    return value;
}

// A decimal integer, optionally negative, of at most ten digits.
std::optional<std::int64_t> number(std::string_view text) {
    const bool negative = text.starts_with('-');
    const std::string_view digits = negative ? text.substr(1) : text;
    // Ten digits always fit in 64 bits, so the negation below cannot overflow. "0" passes, "007"
    // does not.
    if (digits.empty() || digits.size() > 10 || (digits.size() > 1 && digits.front() == '0')) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// Splits at line feeds and keeps empty pieces: "a\n" gives "a" and "", so a script with a trailing
// line feed has one line too many and is refused. The views point into `source`, which must
// outlive them.
std::vector<std::string_view> lines(std::string_view source) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const auto end = source.find('\n', start);
        if (end == std::string_view::npos) {
            out.push_back(source.substr(start));
            return out;
        }
        out.push_back(source.substr(start, end - start));
        start = end + 1;
    }
}

} // namespace

std::optional<AdministratorScript> parseAdministratorScript(std::string_view source) {
    const auto all = lines(source);
    // Eight lines is the form without any error clause; the fixed indexes 0 to 4 below rely on
    // this test.
    if (all.size() < 8) {
        return std::nullopt;
    }
    AdministratorScript script;
    std::string_view first = all[0];
    if (!consume(first, "with timeout of ") || !first.ends_with(" seconds")) {
        return std::nullopt;
    }
    const auto seconds = number(first.substr(0, first.size() - std::string_view(" seconds").size()));
    if (!seconds || *seconds < 1 || *seconds > kMaximumTimeout) {
        return std::nullopt;
    }
    script.timeout = std::chrono::seconds(*seconds);
    if (all[1] != "    try") {
        return std::nullopt;
    }
    std::string_view shell = all[2];
    if (!consume(shell, "        do shell script ")) {
        return std::nullopt;
    }
    auto command = literal(shell);
    if (!command || !consume(shell, " with administrator privileges with prompt ")) {
        return std::nullopt;
    }
    auto prompt = literal(shell);
    if (!prompt || !shell.empty()) {
        return std::nullopt;
    }
    script.command = std::move(*command);
    script.prompt = std::move(*prompt);
    auto success = literalLine(all[3], "        return ");
    if (!success || all[4] != "    on error messageText number errorNumber") {
        return std::nullopt;
    }
    script.success = std::move(*success);
    std::size_t at = 5;
    for (; at + 3 < all.size(); ++at) {
        std::string_view line = all[at];
        if (!consume(line, "        if errorNumber is ")) {
            break;
        }
        // The first match is the right one even if the result text contains the same words, since
        // only a number may stand before it.
        const auto then = line.find(" then return ");
        if (then == std::string_view::npos) {
            return std::nullopt;
        }
        const auto code = number(line.substr(0, then));
        auto result = literalLine(line.substr(then), " then return ");
        // Ten digits can exceed an int, as 9999999999 does, so the range is tested before the cast
        // below.
        if (!code || *code < INT32_MIN || *code > INT32_MAX || !result) {
            return std::nullopt;
        }
        script.onError.emplace_back(static_cast<int>(*code), std::move(*result));
    }
    // Fails when the loop broke off early, at a line that is not an error clause but has more than
    // two lines after it.
    if (at + 3 != all.size()) {
        return std::nullopt;
    }
    auto otherwise = literalLine(all[at], "        return ");
    if (!otherwise || all[at + 1] != "    end try" || all[at + 2] != "end timeout") {
        return std::nullopt;
    }
    script.otherwise = std::move(*otherwise);
    return script;
}

std::string executeAdministratorScript(std::string_view source, AdministratorRunner& runner) {
    const auto script = parseAdministratorScript(source);
    if (!script) {
        return "failed";
    }
    const auto outcome = runner.run(AdministratorRequest{script->command, script->prompt, script->timeout});
    int errorNumber = kCommandFailedError;
    switch (outcome.kind) {
    case AdministratorOutcome::Kind::exited:
        // Status 0 skips the error clauses, even one written for number 0. Any other status is
        // looked up as it is: exit 3 matches "if errorNumber is 3".
        if (outcome.status == 0) {
            return script->success;
        }
        errorNumber = outcome.status;
        break;
    case AdministratorOutcome::Kind::dismissed:
        errorNumber = kUserCancelledError;
        break;
    case AdministratorOutcome::Kind::notAuthorised:
        errorNumber = kNotAuthorisedError;
        break;
    case AdministratorOutcome::Kind::failed:
        errorNumber = kCommandFailedError;
        break;
    }
    // The runner's message is dropped here; the caller sees only text taken from the script.
    for (const auto& [code, result] : script->onError) {
        if (code == errorNumber) {
            return result;
        }
    }
    return script->otherwise;
}

} // namespace quenlith::platform::privileged
