/*
 * Translates control requests and replies to and from JSON text, and puts that text into
 * length-prefixed frames or takes it out again. A message is encoded first and framed second; a
 * receiver that collects bytes in a buffer calls takeControlFrame until it gives no value, then
 * decodes each payload. The decoders check only shape and types, so whether a verb or target makes
 * sense is left to their caller.
 */
#include "platform/launch/supervisor_protocol.hpp"

#include "platform/json/integers.hpp"
#include "platform/json/parse.hpp"
#include "platform/json/value.hpp"

namespace quenlith::platform::launch {

std::filesystem::path supervisorSocket(const layout::Layout& layout) { return layout.serviceSocket("launchd"); }

std::string encodeControlRequest(const ControlRequest& request) {
    // All four keys are written even when the verb has no use for them, because
    // decodeControlRequest rejects a request that lacks one. A print thus carries an empty "plist"
    // and a false "kill".
    json::Value v = json::Value::object();
    v["verb"] = request.verb;
    v["target"] = request.target;
    v["plist"] = request.plist;
    v["kill"] = request.killRunning;
    return v.dump();
}

std::optional<ControlRequest> decodeControlRequest(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    const auto& v = *parsed;
    // Gives a pointer into the parsed document, or null for a missing or non-string key. The
    // strings are copied into the result before the document goes away.
    auto str = [&](const char* key) -> const std::string* {
        auto it = v.find(key);
        return it != v.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    const auto* verb = str("verb");
    const auto* target = str("target");
    const auto* plist = str("plist");
    auto kill = v.find("kill");
    if (verb == nullptr || target == nullptr || plist == nullptr || kill == v.end() || !kill->is_boolean()) {
        return std::nullopt;
    }
    return ControlRequest{*verb, *target, *plist, kill->get<bool>()};
}

std::string encodeControlReply(const LaunchctlResult& reply) {
    json::Value v = json::Value::object();
    v["status"] = reply.status;
    v["output"] = reply.output;
    v["error"] = reply.errorOutput;
    // Compact output; bytes that are not valid UTF-8 are replaced instead of making dump throw, so
    // odd output text cannot cost the caller its reply.
    return v.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

std::optional<LaunchctlResult> decodeControlReply(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    const auto& v = *parsed;
    auto status = v.find("status");
    auto output = v.find("output");
    auto error = v.find("error");
    if (status == v.end() || output == v.end() || error == v.end() || !output->is_string() || !error->is_string()) {
        return std::nullopt;
    }
    // A status that does not convert exactly to int voids the whole reply rather than being
    // rounded or cut.
    const auto code = json::exactInteger<int>(*status);
    if (!code) {
        return std::nullopt;
    }
    return LaunchctlResult{*code, output->get<std::string>(), error->get<std::string>()};
}

std::string frameControlMessage(std::string_view payload) {
    std::string out(xpc::kFrameHeaderBytes, '\0');
    xpc::putFrameHeader(std::span<std::uint8_t, xpc::kFrameHeaderBytes>(reinterpret_cast<std::uint8_t*>(out.data()),
                                                                        xpc::kFrameHeaderBytes),
                        static_cast<std::uint32_t>(payload.size()));
    out.append(payload);
    return out;
}

std::expected<std::optional<std::string>, std::string> takeControlFrame(std::string& buffer) {
    const auto length =
        xpc::frameLength(std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()), buffer.size()), kControlFrameRules);
    // The length is judged from the header alone, before the body arrives. The buffer stays as it
    // was, so another call on it fails again.
    if (!length) {
        return std::unexpected("control frame too large");
    }
    // An empty length means the header itself is still incomplete. With a 4-byte header announcing
    // 10 bytes, 12 buffered bytes wait; 20 give bytes 4 to 13 as payload and leave 6 for the next
    // call.
    if (!*length || buffer.size() < xpc::kFrameHeaderBytes + **length) {
        return std::optional<std::string>{};
    }
    std::string payload = buffer.substr(xpc::kFrameHeaderBytes, **length);
    buffer.erase(0, xpc::kFrameHeaderBytes + **length);
    return std::optional<std::string>{std::move(payload)};
}

} // namespace quenlith::platform::launch
