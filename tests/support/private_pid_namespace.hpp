#pragma once

#include <sys/types.h>

#include <functional>

namespace quenlith::testing {

// Runs `scene` as the first process of a pid namespace of its own, with a private /proc of that
// namespace, and returns its exit code: a scene's own codes should start at 10 (1 to 9 are the set-up's
// failures, 9 a scene that did not exit normally). Inside it nothing else takes pids, so a test can
// make a new process take a freed pid (see `nextPidWillBe`). Needs root.
int runInPrivatePidNamespace(const std::function<int()>& scene);

// Makes the next process this namespace starts take `pid`; false when the kernel refuses.
bool nextPidWillBe(pid_t pid);

} // namespace quenlith::testing
