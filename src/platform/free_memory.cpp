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
}

}  // namespace platform
