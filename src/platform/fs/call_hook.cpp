/*
 * One process-wide function is kept here and consulted through reachHookedCall.
 */
#include "platform/fs/call_hook.hpp"

namespace quenlith::platform::fs {
namespace {

CallHook& installedHook() {
    // Never destroyed, so calls made while the process exits still find it.
    static CallHook& hook = *new CallHook();
    return hook;
}

} // namespace

void setCallHook(CallHook hook) { installedHook() = std::move(hook); }

int reachHookedCall(const HookedCallEvent& event) {
    const auto& hook = installedHook();
    return hook ? hook(event) : 0;
}

} // namespace quenlith::platform::fs
