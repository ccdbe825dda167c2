#include "platform/free_memory.hpp"

#include <malloc.h>

namespace platform {

void release_free_memory() { ::malloc_trim(0); }

}  // namespace platform
