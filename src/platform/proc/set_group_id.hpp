#pragma once

namespace quenlith::platform::proc {

// Gives up a group this process holds by a set-group-ID bit, for good and in every thread: its real,
// effective and saved group ids all become its real one, and it is made non-dumpable again (a change
// of ids may make it dumpable). A process that holds no such group changes nothing. False (with errno)
// when the kernel refused either change.
// For a step that may not run set-group-ID: GTK ends a process that holds one at its start (status 1,
// a warning on standard error), rather than refusing to start.
bool giveUpSetGroupID();

} // namespace quenlith::platform::proc
