#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "platform/dispatch/dispatch_interface.hpp"

namespace quenlith::platform::dispatch {

// `sync` returning the body's value (or passing on its exception) on the caller's thread.
template <class F>
auto syncValue(Queue& queue, F&& body) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        queue.sync([&body] { body(); });
    } else {
        std::optional<R> result;
        queue.sync([&body, &result] { result.emplace(body()); });
        return std::move(*result);
    }
}

// Blocks `signalNumber` in the calling thread (and so in every thread it starts afterwards).
void blockSignal(int signalNumber);

} // namespace quenlith::platform::dispatch
