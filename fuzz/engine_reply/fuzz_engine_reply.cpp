// Control-socket replies come from the runtime agent, and the bodies the backend forwards come from
// web pages: the reply mapping answers the agent's status and payload or 503, never anything else,
// and what decodes as a body encodes back to a body that decodes again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/engine_client.hpp"
#include "engine/engine_contract.hpp"

using namespace quenlith::engine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto decoded = EngineContract::decode(bytes);
    if (decoded) {
        if (!decoded->is_object() || !EngineContract::decode(EngineContract::encode(*decoded))) {
            std::abort();
        }
    }
    const auto answer = EngineClient::response(bytes);
    if (answer.contentType != "application/json" || !EngineContract::decode(answer.body)) {
        std::abort();
    }
    if (!decoded && answer.status != 503) {
        std::abort();
    }
    return 0;
}
