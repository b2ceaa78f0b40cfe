#include "neighbours/api_response.hpp"

#include <string>

#include "platform/log/logger.hpp"

namespace quenlith::neighbours {

APIResponse APIResponse::json(const platform::json::Value& value, int status) {
    try {
        return APIResponse{status, "application/json", value.dump()};
    } catch (const platform::json::Value::exception& failure) {
        // A success with an empty body would read as "nothing there" (no applications, no status):
        // the caller is told the answer failed, and the log says why.
        static const platform::log::Logger& logger = *new platform::log::Logger("com.quenlith.guardian", "api");
        logger.error("event=response_unwritable status=" + std::to_string(status) + " error=" +
                     std::to_string(failure.id));
        return APIResponse{500, "application/json", R"({"error":"response_unwritable"})"};
    }
}

APIResponse APIResponse::error(std::string_view code, int status) {
    return json(platform::json::Value{{"error", std::string(code)}}, status);
}

APIResponse APIResponse::notImplemented(std::string_view path) {
    return json(platform::json::Value{{"error", "not_implemented"}, {"path", std::string(path)}}, 501);
}

} // namespace quenlith::neighbours
