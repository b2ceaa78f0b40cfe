#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace quenlith::browser {

// The closed vocabularies of the browser protocol. Each case codes as exactly one word; a word that
// is not listed has no case (the match is exact and case-sensitive).
enum class BrowserOperation { hello, sessionStatus, status, cancel, classify, actionResult, pageEvent, uiSnapshot, setTheme };
enum class BrowserFamily { chromium, firefox, safari };
enum class BrowserIdentity { safari, chrome, brave, edge, arc, chromium, vivaldi, opera, firefox };

template <class E>
struct BrowserEnumTraits;

template <class E, std::size_t N>
using BrowserEnumTable = std::array<std::pair<E, std::string_view>, N>;

template <>
struct BrowserEnumTraits<BrowserOperation> {
    static constexpr BrowserEnumTable<BrowserOperation, 9> table{{
        {BrowserOperation::hello, "hello"},
        {BrowserOperation::sessionStatus, "session_status"},
        {BrowserOperation::status, "status"},
        {BrowserOperation::cancel, "cancel"},
        {BrowserOperation::classify, "classify"},
        {BrowserOperation::actionResult, "action_result"},
        {BrowserOperation::pageEvent, "page_event"},
        {BrowserOperation::uiSnapshot, "ui_snapshot"},
        {BrowserOperation::setTheme, "set_theme"},
    }};
};

template <>
struct BrowserEnumTraits<BrowserFamily> {
    static constexpr BrowserEnumTable<BrowserFamily, 3> table{{
        {BrowserFamily::chromium, "chromium"},
        {BrowserFamily::firefox, "firefox"},
        {BrowserFamily::safari, "safari"},
    }};
};

template <>
struct BrowserEnumTraits<BrowserIdentity> {
    static constexpr BrowserEnumTable<BrowserIdentity, 9> table{{
        {BrowserIdentity::safari, "safari"},
        {BrowserIdentity::chrome, "chrome"},
        {BrowserIdentity::brave, "brave"},
        {BrowserIdentity::edge, "edge"},
        {BrowserIdentity::arc, "arc"},
        {BrowserIdentity::chromium, "chromium"},
        {BrowserIdentity::vivaldi, "vivaldi"},
        {BrowserIdentity::opera, "opera"},
        {BrowserIdentity::firefox, "firefox"},
    }};
};

template <class E>
concept BrowserEnumeration = requires { BrowserEnumTraits<E>::table; };

// Every case in declaration order.
template <BrowserEnumeration E>
constexpr auto allCases() {
    constexpr auto& table = BrowserEnumTraits<E>::table;
    std::array<E, table.size()> out{};
    for (std::size_t i = 0; i < table.size(); ++i) {
        out[i] = table[i].first;
    }
    return out;
}

template <BrowserEnumeration E>
constexpr std::string_view rawValue(E value) {
    for (const auto& [e, word] : BrowserEnumTraits<E>::table) {
        if (e == value) {
            return word;
        }
    }
    return {};
}

template <BrowserEnumeration E>
constexpr std::optional<E> fromRawValue(std::string_view word) {
    for (const auto& [e, w] : BrowserEnumTraits<E>::table) {
        if (w == word) {
            return e;
        }
    }
    return std::nullopt;
}

} // namespace quenlith::browser
