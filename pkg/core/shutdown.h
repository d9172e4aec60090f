#pragma once
// The end of the process's background work.

namespace vt::core {

// Ends the process's background work before main returns: shuts the default executor down (its
// loop threads and pools are joined; tasks still suspended are left as they are) if it was
// started, then stops the system clock's timer threads (timers still armed never fire). After it,
// no task of the runtime runs while static objects are destroyed. Call it from main, never from
// a task.
void ShutdownProcessRuntime();

// Only the system clock's part of it: stops and joins the timer threads.
void StopSystemClock();

}  // namespace vt::core
