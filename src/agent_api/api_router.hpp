#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "neighbours/api_response.hpp"

namespace quenlith::app {

// One "/api" route of a process's table: the whole path it answers, the member of `Target` that
// answers it, and whether that answer comes from what the process holds (never waiting on the daemon,
// the model or the other process). An answer of none means the route needs a neighbour this process
// was not composed with: the path is then answered as one no route serves.
template <class Target, class... Request>
struct ApiRoute {
    std::string_view path;
    std::optional<neighbours::APIResponse> (Target::*answer)(Request...);
    bool answeredAtOnce = false;
};

// The one way both processes route "/api" requests: exact whole-path match, first match wins; no
// prefix match, no case folding, no trailing-slash normalisation, and nothing but the path takes part.
template <class Route, std::size_t N>
const Route* findRoute(const Route (&table)[N], std::string_view path) {
    for (const auto& route : table) {
        if (route.path == path) {
            return &route;
        }
    }
    return nullptr;
}

// The answer of the route of `path`; none when no route serves it in this process.
template <class Route, std::size_t N, class Target, class... Request>
std::optional<neighbours::APIResponse> answerRoute(const Route (&table)[N], Target& target, std::string_view path,
                                                   Request&&... request) {
    const auto* route = findRoute(table, path);
    return route ? (target.*route->answer)(std::forward<Request>(request)...) : std::nullopt;
}

} // namespace quenlith::app
