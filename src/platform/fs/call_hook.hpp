#pragma once

#include <functional>
#include <string>

namespace quenlith::platform::fs {

// The calls of this layer that decide what survives a crash: a flush of a descriptor to disk, an
// exchange of two entries, and a removal of one (a file or an empty folder).
enum class HookedCall { sync, exchange, remove };

struct HookedCallEvent {
    HookedCall call = HookedCall::sync;
    // sync: the descriptor flushed; exchange and remove: the folder of the (first) entry.
    int fd = -1;
    std::string name;
    // exchange: the second entry and its folder.
    int otherFd = -1;
    std::string otherName;
    friend bool operator==(const HookedCallEvent&, const HookedCallEvent&) = default;
};

// A test hook told of each such call before it is made: it answers 0 to let the call go on, or an
// errno the call then fails with. Process-wide and none in the product; set it before other threads
// use this layer. An empty function removes it.
using CallHook = std::function<int(const HookedCallEvent& event)>;
void setCallHook(CallHook hook);

// What the wrappers ask: 0 without a hook.
int reachHookedCall(const HookedCallEvent& event);

} // namespace quenlith::platform::fs
