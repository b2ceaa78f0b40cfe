#include "app_backend/scheme_url.hpp"

#include "platform/crypto/hex.hpp"

namespace quenlith::app {
namespace {

bool validSchemeText(std::string_view scheme) {
    if (scheme.empty()) {
        return false;
    }
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!letter(scheme.front())) {
        return false;
    }
    for (char c : scheme) {
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

} // namespace

std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        const int high = platform::crypto::hexDigitValue(text[i + 1]);
        const int low = platform::crypto::hexDigitValue(text[i + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

std::optional<SchemeURLParts> splitURL(std::string_view url) {
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7f) {
            return std::nullopt;
        }
    }
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || !validSchemeText(url.substr(0, colon))) {
        return std::nullopt;
    }
    SchemeURLParts parts;
    parts.scheme = std::string(url.substr(0, colon));
    std::string_view rest = url.substr(colon + 1);
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        rest = rest.substr(0, hash);
    }
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        parts.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    std::string_view rawPath = rest;
    if (rest.starts_with("//")) {
        parts.hasAuthority = true;
        rest = rest.substr(2);
        const auto slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        rawPath = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
            const std::string_view userInfo = authority.substr(0, at);
            authority = authority.substr(at + 1);
            const auto separator = userInfo.find(':');
            auto user = percentDecoded(userInfo.substr(0, separator));
            if (!user) {
                return std::nullopt;
            }
            parts.user = std::move(*user);
            if (separator != std::string_view::npos) {
                auto password = percentDecoded(userInfo.substr(separator + 1));
                if (!password) {
                    return std::nullopt;
                }
                parts.password = std::move(*password);
            }
        }
        std::string_view host = authority;
        if (host.starts_with('[')) {
            const auto close = host.find(']');
            if (close == std::string_view::npos) {
                return std::nullopt;
            }
            if (close + 1 < host.size()) {
                if (host[close + 1] != ':') {
                    return std::nullopt;
                }
                parts.port = std::string(host.substr(close + 2));
            }
            host = host.substr(0, close + 1);
        } else if (const auto portColon = host.find(':'); portColon != std::string_view::npos) {
            parts.port = std::string(host.substr(portColon + 1));
            host = host.substr(0, portColon);
        }
        if (parts.port) {
            for (char c : *parts.port) {
                if (c < '0' || c > '9') {
                    return std::nullopt;
                }
            }
        }
        auto decodedHost = percentDecoded(host);
        if (!decodedHost) {
            return std::nullopt;
        }
        parts.host = std::move(*decodedHost);
    }
    auto path = percentDecoded(rawPath);
    if (!path) {
        return std::nullopt;
    }
    parts.path = std::move(*path);
    return parts;
}

QueryMap parseQuery(std::string_view url) {
    const auto parts = splitURL(url);
    if (!parts || !parts->query) {
        return {};
    }
    QueryMap map;
    std::string_view query = *parts->query;
    while (true) {
        const auto amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        const auto equals = item.find('=');
        auto name = percentDecoded(item.substr(0, equals));
        auto value = equals == std::string_view::npos ? std::optional<std::string>(std::string())
                                                      : percentDecoded(item.substr(equals + 1));
        if (!name || !value) {
            return {};
        }
        map.insert_or_assign(std::move(*name), std::move(*value));
        if (amp == std::string_view::npos) {
            break;
        }
        query = query.substr(amp + 1);
    }
    return map;
}

} // namespace quenlith::app
