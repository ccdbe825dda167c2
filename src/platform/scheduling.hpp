#pragma once
// How the agent's threads are scheduled: as batch work, the threads of a
// turn together on one processor, and the programs it starts as ordinary
// processes free to use every processor.
//
// A model step passes its work between the turn's threads several times
// (the turn thread, the relay that writes the turn's records and
// notifications, the reader of the model's stream), and each hand-off is
// short. Woken on another processor, a thread costs an interprocessor
// wake-up, a processor leaving its idle state and the data it reads moving
// between caches; an ordinary thread woken on the same processor takes it
// from the thread that woke it, which then has to be switched back in. As
// batch threads kept on one processor, the woken thread simply runs when
// the other waits (for the model's answer, most often), and takes up what
// was handed to it all at once. Work that runs in parallel (a tool's
// readers, calls run side by side) is spread over every processor again.

namespace platform {

// Makes the calling thread a batch thread when it runs under the ordinary
// policy (a launcher's other choice is kept). Called first thing in main,
// before any thread starts, so that every thread of the process inherits it.
void schedule_as_batch();

// Keeps the calling thread, and the threads it starts from then on, on the
// processor it is running on.
void keep_on_current_cpu();

// Lets the calling thread run on every processor the process may use (as
// its main thread may, which is never kept to one). For threads that work
// in parallel with others, started by a thread kept to one processor.
void use_every_cpu();

// In a child between fork and exec: back to the ordinary policy the process
// was started with, and free to use every processor the process may, so
// that a command runs as it would from a terminal. Only system calls; safe
// after fork in a threaded process.
void restore_started_scheduling() noexcept;

}  // namespace platform
