#pragma once

#include <string>
#include <string_view>

#include "platform/json/value.hpp"

namespace quenlith::neighbours {

// One answer of the web interface's backend, which the scheme handler turns into an HTTP response.
struct APIResponse {
    int status = 200;
    std::string contentType;
    std::string body;

    // `value` written compactly as JSON with content type "application/json". A value that cannot be
    // written (text that is not UTF-8, say) is a server error, logged: 500 {"error": "response_unwritable"}.
    static APIResponse json(const platform::json::Value& value, int status = 200);
    // {"error": code}.
    static APIResponse error(std::string_view code, int status = 400);
    // 501 {"error": "not_implemented", "path": path}: the answer to a path no route serves.
    static APIResponse notImplemented(std::string_view path);

    friend bool operator==(const APIResponse&, const APIResponse&) = default;
};

} // namespace quenlith::neighbours
