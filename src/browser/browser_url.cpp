#include "browser/browser_url.hpp"

#include <uriparser/Uri.h>

#include <cstdint>

namespace quenlith::browser {
namespace {

// Decodes one UTF-8 character at `i`; none for a malformed sequence (such text is no URL anyway).
std::optional<char32_t> codePointAt(std::string_view text, std::size_t i, std::size_t& length) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
        length = 1;
        return byte;
    }
    std::size_t extra = 0;
    char32_t value = 0;
    if ((byte & 0xE0) == 0xC0) {
        extra = 1;
        value = byte & 0x1F;
    } else if ((byte & 0xF0) == 0xE0) {
        extra = 2;
        value = byte & 0x0F;
    } else if ((byte & 0xF8) == 0xF0) {
        extra = 3;
        value = byte & 0x07;
    } else {
        return std::nullopt;
    }
    if (i + extra >= text.size()) {
        return std::nullopt;
    }
    for (std::size_t k = 1; k <= extra; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) {
            return std::nullopt;
        }
        value = (value << 6) | (next & 0x3F);
    }
    length = extra + 1;
    return value;
}

// Unicode white space and line breaks (the White_Space property).
bool isWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trimWhiteSpace(std::string_view text) {
    // Leading.
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t length = 0;
        auto c = codePointAt(text, start, length);
        if (!c || !isWhiteSpace(*c)) {
            break;
        }
        start += length;
    }
    // Trailing: walk back to the start of each last character.
    std::size_t end = text.size();
    while (end > start) {
        std::size_t begin = end - 1;
        while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80 && end - begin < 4) {
            --begin;
        }
        std::size_t length = 0;
        auto c = codePointAt(text, begin, length);
        if (!c || begin + length != end || !isWhiteSpace(*c)) {
            break;
        }
        end = begin;
    }
    return text.substr(start, end - start);
}

std::string lowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::string_view range(const UriTextRangeA& r) {
    if (r.first == nullptr || r.afterLast == nullptr) {
        return {};
    }
    return std::string_view(r.first, static_cast<std::size_t>(r.afterLast - r.first));
}

struct Canonical {
    std::string url;
    std::string host;
};

struct ParsedURI {
    UriUriA uri{};
    bool parsed = false;
    ~ParsedURI() {
        if (parsed) {
            uriFreeUriMembersA(&uri);
        }
    }
};

std::optional<Canonical> canonicalize(std::string_view input) {
    const std::string_view text = trimWhiteSpace(input);
    if (text.empty()) {
        return std::nullopt;
    }
    ParsedURI parsed;
    const char* errorPos = nullptr;
    if (uriParseSingleUriExA(&parsed.uri, text.data(), text.data() + text.size(), &errorPos) != URI_SUCCESS) {
        return std::nullopt;
    }
    parsed.parsed = true;
    const UriUriA& uri = parsed.uri;

    if (uri.scheme.first == nullptr) {
        return std::nullopt;
    }
    const std::string scheme = lowercased(range(uri.scheme));
    if (scheme != "http" && scheme != "https") {
        return std::nullopt;
    }
    if (uri.hostText.first == nullptr) {
        return std::nullopt;
    }
    if (uri.userInfo.first != nullptr) {
        return std::nullopt;
    }
    const bool bracketed = uri.hostData.ip6 != nullptr || uri.hostData.ipFuture.first != nullptr;
    std::string host = lowercased(range(uri.hostText));
    if (host.empty()) {
        return std::nullopt;
    }
    if (!bracketed) {
        const auto first = host.find_first_not_of('.');
        if (first == std::string::npos) {
            return std::nullopt;
        }
        const auto last = host.find_last_not_of('.');
        host = host.substr(first, last - first + 1);
    } else {
        host = "[" + host + "]";
    }

    // Where the authority ends: after the port when one is written (even an empty one), else after
    // the host and its closing bracket.
    const char* authorityEnd = nullptr;
    std::optional<std::uint32_t> port;
    if (uri.portText.first != nullptr) {
        authorityEnd = uri.portText.afterLast;
        const std::string_view digits = range(uri.portText);
        if (!digits.empty()) {
            std::uint32_t value = 0;
            for (char c : digits) {
                value = value * 10 + static_cast<std::uint32_t>(c - '0');
                if (value > 65535) {
                    return std::nullopt;
                }
            }
            port = value;
        }
    } else {
        authorityEnd = uri.hostText.afterLast;
        if (bracketed && authorityEnd < text.data() + text.size() && *authorityEnd == ']') {
            ++authorityEnd;
        }
    }
    const char* restEnd = text.data() + text.size();
    if (uri.fragment.first != nullptr) {
        restEnd = uri.fragment.first - 1; // the "#"
    }
    if (authorityEnd == nullptr || authorityEnd > restEnd) {
        return std::nullopt;
    }
    const std::string_view rest(authorityEnd, static_cast<std::size_t>(restEnd - authorityEnd));

    if (port && ((*port == 80 && scheme == "http") || (*port == 443 && scheme == "https"))) {
        port.reset();
    }
    std::string out = scheme + "://" + host;
    if (port) {
        out += ":" + std::to_string(*port);
    }
    out += rest;
    if (out.size() > BrowserURL::maxCanonicalLength) {
        return std::nullopt;
    }
    return Canonical{std::move(out), std::move(host)};
}

} // namespace

std::optional<std::string> BrowserURL::canonical(std::string_view url) {
    if (auto c = canonicalize(url)) {
        return std::move(c->url);
    }
    return std::nullopt;
}

std::optional<std::string> BrowserURL::host(std::string_view url) {
    if (auto c = canonicalize(url)) {
        return std::move(c->host);
    }
    return std::nullopt;
}

bool BrowserURL::matches(const BrowserRule& rule, std::string_view url) {
    const std::string r = normalizedHost(rule);
    if (r.empty()) {
        return false;
    }
    const auto h = host(url);
    if (!h) {
        return false;
    }
    return *h == r || (rule.includeSubdomains && h->size() > r.size() && h->ends_with(r) &&
                       (*h)[h->size() - r.size() - 1] == '.');
}

} // namespace quenlith::browser
