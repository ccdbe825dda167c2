#pragma once
// Buffers for reading whole files, lent out of the few the process keeps.
//
// The allocator's thresholds are fixed (free_memory.hpp): a block of 4 MB or
// more is mapped when it is allocated and unmapped when it is freed. A tool
// that read a 10 MB file into a fresh buffer at every call mapped, faulted
// in and unmapped 10 MB each time, which cost more than the work it read
// for. A buffer lent here goes back with its capacity when its user is done,
// so the next read fills pages the process already has. The end of a turn
// that leaves the agent idle frees them all (release_free_memory), so the
// idle agent keeps none.
//
//   platform::LentBuffer buffer;            // empty, with room from earlier reads
//   read_up_to(fd, buffer.bytes(), ...);

#include <cstdint>
#include <string>

namespace platform {

class LentBuffer {
public:
    // The roomiest buffer kept, emptied; a new one when none is kept.
    LentBuffer();
    // Gives the buffer back, unless the kept ones were released while it was
    // out: then it is freed.
    ~LentBuffer();
    LentBuffer(const LentBuffer&) = delete;
    LentBuffer& operator=(const LentBuffer&) = delete;

    [[nodiscard]] std::string& bytes() { return bytes_; }

private:
    std::string bytes_;
    std::uint64_t generation_ = 0;
};

// Frees every buffer kept; one lent out now is freed when it comes back.
void release_lent_buffers();

}  // namespace platform
