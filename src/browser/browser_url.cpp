/*
 * Reduces a page URL to one comparable spelling and tests its host against a rule. canonicalize
 * parses, checks and rebuilds the text in one pass; canonical and host each hand out one half of
 * its result, so both refuse the same inputs. matches goes through host, so a URL without a
 * canonical form is covered by no rule.
 */
#include "browser/browser_url.hpp"

#include <uriparser/Uri.h>

#include <cstdint>

#include "platform/text/white_space.hpp"

namespace quenlith::browser {
namespace {

std::string lowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// The view points into the parsed text and lasts only as long as that text does. An absent
// component comes out empty, just like one written empty, so callers that must tell them apart
// test first themselves.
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

// Releases what uriparser allocated on every return path. parsed is set only after success,
// because a failed parse has already freed its own memory.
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
    const std::string_view text = platform::text::trimWhiteSpace(input);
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
    // Only the outer dots go: "..Example.COM." becomes "example.com", while a host made of dots
    // alone is refused.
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
                // Checked after each digit, so value is at most 65535 before the next
                // multiplication and cannot overflow however many digits follow. Leading zeros
                // vanish: "0080" gives 80.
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
