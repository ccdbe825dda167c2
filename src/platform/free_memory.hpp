#pragma once
// Gives memory the allocator keeps free back to the system. After a turn
// that read large files, the C library would otherwise hold on to the
// pages it used (its thresholds rise with the sizes it has seen), and the
// idle agent would stay as large as its busiest moment.

namespace platform {

void release_free_memory();

}  // namespace platform
