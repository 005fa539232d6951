// Fire-and-forget threads that are never detached.
//
// Spawn runs a function on a thread of its own and returns at once. The
// threads come from a pool: one that finished its function waits for the next
// one, and one idle for kSpawnIdle ends and is joined by a later Spawn. No
// thread is ever detached: the Windows threads library loses the start
// routine of new threads (or crashes) when detached threads end while others
// start, so a detached thread per action is not safe there.
#pragma once

#include <chrono>
#include <functional>

namespace base {

// How long a pooled thread waits for new work before it ends.
inline constexpr std::chrono::seconds kSpawnIdle{2};

// Runs `fn` on a thread of its own; never waits for it. `fn` may block for as
// long as it likes and may itself call Spawn.
void Spawn(std::function<void()> fn);

}  // namespace base
