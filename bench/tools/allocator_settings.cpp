// The agent fixes the allocator's thresholds at start-up (app/main_entry.cpp),
// so every tool here runs under them too: a block of 4 MB or more is then
// mapped at each allocation and unmapped at each free, never reused from the
// heap as the C library's moving thresholds would have it. Set before main,
// so before any benchmark allocates.
#include "platform/free_memory.hpp"

namespace {

[[maybe_unused]] const bool agent_allocator_settings = (platform::keep_allocator_thresholds(), true);

}  // namespace
