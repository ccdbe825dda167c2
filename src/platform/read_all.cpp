#include "platform/read_all.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>

namespace platform {

namespace {

constexpr std::size_t kGrowth = std::size_t{64} * 1024;
constexpr std::size_t kPrefaultBytes = std::size_t{1} << 20;
constexpr std::size_t kCopyAlignment = 64;

// Faults in the whole pages of [from, from + count) in one call. A buffer
// this large is mapped fresh by the allocator (its thresholds are fixed:
// free_memory.hpp), and read() filling it would take a page fault per page,
// which on a virtual machine cost several times the read itself. A kernel
// that does not know the advice (before 5.14) refuses it, and the read then
// faults the pages in as before.
void prefault(char* from, std::size_t count) {
    if (count < kPrefaultBytes) return;
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(from);
    const std::uintptr_t begin = (start + page - 1) / page * page;
    const std::uintptr_t end = (start + count) / page * page;
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

// From this size on the allocator maps a block of its own (free_memory.cpp).
constexpr std::size_t kOwnMappingBytes = std::size_t{4} << 20;
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
// What the allocator adds to a mapped block, with room to spare: its header
// and the rounding of the size.
constexpr std::size_t kMappingOverhead = 64;

// Makes room for at least `bytes` in `out`, in huge pages where the room is
// a mapping of its own. Populating a fresh 10 MB buffer page by page cost
// some 2,500 faults, on a virtual machine most of the time a search of that
// file took; in huge pages it takes five. The kernel places a mapping whose
// size is a whole number of huge pages on a huge-page boundary, so the room
// asked for is rounded to one, and the mapping is then marked for huge
// pages (a kernel with them switched off ignores the advice). Smaller room
// comes from the heap, where advice would reach the blocks beside it.
void reserve_room(std::string& out, std::size_t bytes) {
    if (bytes <= out.capacity()) return;
    // The string doubles its room when asked for less than twice what it has.
    const std::size_t wanted = std::max(bytes, out.capacity() * 2);
    if (wanted < kOwnMappingBytes || wanted > SIZE_MAX / 2) {
        out.reserve(bytes);
        return;
    }
    const std::size_t mapped = (wanted + kMappingOverhead + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    out.reserve(mapped - kMappingOverhead);
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t mapping = reinterpret_cast<std::uintptr_t>(out.data()) / page * page;
    if (mapping % kHugePageBytes != 0) return;  // not placed as expected: left as it is
    (void)::madvise(reinterpret_cast<void*>(mapping), mapped, MADV_HUGEPAGE);
}

}  // namespace

std::expected<std::size_t, IoError> read_some(int fd, char* into, std::size_t count) {
    for (;;) {
        const ssize_t got = ::read(fd, into, count);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return std::unexpected(last_io_error());
    }
}

namespace {

// The room read_up_to asks for in its first round.
std::size_t first_room(std::size_t limit, std::size_t size_hint) {
    const std::size_t room = std::min(limit, size_hint == SIZE_MAX ? size_hint : size_hint + 1);
    return room == 0 && limit != 0 ? std::min(limit, kGrowth) : room;
}

// read_up_to, where a read that comes up short once `end_at` bytes are
// appended is taken as the end of the input, without one more read to see
// it (a regular file gives less than it is asked for only at its end).
std::expected<void, IoError> read_up_to_end(int fd, std::string& out, std::size_t limit, std::size_t size_hint,
                                            std::size_t end_at) {
    const std::size_t base = out.size();
    std::size_t total = 0;
    std::size_t room = first_room(limit, size_hint);
    std::optional<IoError> failure;
    bool ended = false;
    // The buffer grows without being zero-filled first: a reused buffer is
    // not written twice, and every byte kept is one read() wrote.
    for (;;) {
        const bool fresh = base + room > out.capacity();
        if (fresh) reserve_room(out, base + room);
        out.resize_and_overwrite(base + room, [&](char* data, std::size_t) {
            if (fresh) prefault(data + base + total, room - total);
            while (total < room) {
                auto got = read_some(fd, data + base + total, room - total);
                if (!got) {
                    failure = got.error();
                    break;
                }
                if (*got == 0) {
                    ended = true;
                    break;
                }
                const bool short_read = *got < room - total;
                total += *got;
                if (short_read && total == end_at) {
                    ended = true;
                    break;
                }
            }
            return base + total;
        });
        if (failure) return std::unexpected(*failure);
        if (ended || total >= limit) return {};
        room = std::min(limit, std::max(room * 2, kGrowth));
    }
}

}  // namespace

std::expected<void, IoError> read_up_to(int fd, std::string& out, std::size_t limit, std::size_t size_hint) {
    return read_up_to_end(fd, out, limit, size_hint, SIZE_MAX);
}

std::expected<std::string_view, IoError> read_up_to_in_room(int fd, std::string& room, std::size_t limit,
                                                            std::size_t size_hint) {
    room.clear();
    // Room for the lead and the whole first round, so that the first round
    // reads where the lead was measured; a file that outgrows it is still
    // read whole, only the rest may land as it falls.
    const std::size_t first = first_room(limit, size_hint);
    if (first <= SIZE_MAX - kCopyAlignment && kCopyAlignment + first > room.capacity()) {
        reserve_room(room, kCopyAlignment + first);
        prefault(room.data(), kCopyAlignment + first);
    }
    const off_t offset = ::lseek(fd, 0, SEEK_CUR);  // fails on a pipe, where no offset applies
    const auto from = static_cast<std::uintptr_t>(offset < 0 ? 0 : offset);
    const std::size_t lead = (from - reinterpret_cast<std::uintptr_t>(room.data())) % kCopyAlignment;
    room.resize(lead);
    if (auto read = read_up_to(fd, room, limit, size_hint); !read) return std::unexpected(read.error());
    return std::string_view(room).substr(lead);
}

std::expected<std::string, IoError> read_all(int fd, std::size_t limit) {
    struct stat status {};
    std::size_t hint = 0;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
        hint = static_cast<std::size_t>(status.st_size);
    }
    std::string out;
    if (auto read = read_up_to(fd, out, limit, hint); !read) return std::unexpected(read.error());
    return out;
}

std::expected<std::string, IoError> read_opened_file(int fd, const struct stat& status) {
    const bool sized = S_ISREG(status.st_mode) && status.st_size > 0;
    const std::size_t size = sized ? static_cast<std::size_t>(status.st_size) : 0;
    std::string out;
    if (auto read = read_up_to_end(fd, out, SIZE_MAX, size, sized ? size : SIZE_MAX); !read) {
        return std::unexpected(read.error());
    }
    return out;
}

bool read_exact_at(int fd, char* into, std::size_t count, off_t offset) {
    while (count > 0) {
        const ssize_t got = ::pread(fd, into, count, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        into += got;
        count -= static_cast<std::size_t>(got);
        offset += got;
    }
    return true;
}

}  // namespace platform
