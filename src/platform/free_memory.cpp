#include "platform/free_memory.hpp"

#include <malloc.h>

#include "platform/lent_buffer.hpp"

namespace platform {

void release_free_memory() {
    release_lent_buffers();
    ::malloc_trim(0);
}

void keep_allocator_thresholds() {
    ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
    // Each thread would otherwise get a heap of its own, up to eight per
    // core: a block the relay frees could not serve the turn thread's next
    // one, and every heap's free pages count in the resident size at once.
    ::mallopt(M_ARENA_MAX, 2);
}

}  // namespace platform
