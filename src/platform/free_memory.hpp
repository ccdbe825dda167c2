#pragma once
// Gives memory the allocator keeps free back to the system, with the
// buffers kept for reading files (lent_buffer.hpp). After a turn that read
// large files, the C library would otherwise hold on to the pages it used,
// and the idle agent would stay as large as its busiest moment.

namespace platform {

void release_free_memory();

// Fixes the allocator's thresholds for the life of the process. By default
// the C library moves them with the sizes it has seen, and a turn frees
// request bodies and protocol lines of hundreds of kilobytes at every step:
// the free top of the heap went back to the system at nearly every step and
// was faulted back in at the next, which cost more CPU than writing the
// request. Blocks under 4 MB now come from the heap, and up to 8 MB of it is
// kept free while the agent works; the end of a turn that leaves the agent
// idle still gives all that is free back (release_free_memory). Threads
// share two heaps, so that what one frees another reuses. Called first
// thing in main, before any thread starts.
void keep_allocator_thresholds();

}  // namespace platform
