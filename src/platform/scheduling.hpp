#pragma once
// The agent's threads run as batch work for the kernel's scheduler, while
// the programs it starts run as ordinary processes.
//
// A model step passes its work between the agent's threads several times
// (the turn thread, the relay that writes the turn's records and
// notifications, the reader of the model's stream). An ordinary thread that
// is woken may take the processor from the thread that woke it, which then
// has to be switched back in: two context switches at every hand-off, for a
// waker that was about to go on anyway. A batch thread is never woken in
// ahead of the running one; it runs on a free processor, or when the
// running thread waits or its time is up. Nothing changes while processors
// are free; on a busy machine the agent's wake-ups also stop preempting the
// editor that drives it.

namespace platform {

// Makes the calling thread a batch thread when it runs under the ordinary
// policy (a launcher's other choice is kept). Called first thing in main,
// before any thread starts, so that every thread of the process inherits it.
void schedule_as_batch();

// In a child between fork and exec: back to the ordinary policy the process
// was started with, so that a command runs as it would from a terminal.
// Only a system call; safe after fork in a threaded process.
void restore_started_scheduling() noexcept;

}  // namespace platform
