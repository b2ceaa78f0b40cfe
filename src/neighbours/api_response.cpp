#include "neighbours/api_response.hpp"

namespace quenlith::neighbours {

APIResponse APIResponse::json(const platform::json::Value& value, int status) {
    std::string body;
    try {
        body = value.dump();
    } catch (const platform::json::Value::exception&) {
        body = "{}";
    }
    return APIResponse{status, "application/json", std::move(body)};
}

APIResponse APIResponse::error(std::string_view code, int status) {
    return json(platform::json::Value{{"error", std::string(code)}}, status);
}

APIResponse APIResponse::notImplemented(std::string_view path) {
    return json(platform::json::Value{{"error", "not_implemented"}, {"path", std::string(path)}}, 501);
}

} // namespace quenlith::neighbours
