#pragma once
// Reading from a descriptor, the twin of write_all: every loop that reads
// until the end, a limit or a count resumes after interrupted calls here, so
// no caller writes that loop again.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/io_error.hpp"

namespace platform {

// One read(2) into `into`, repeated while a signal interrupts it before
// anything is read: the count read, 0 at the end of the input. A
// non-blocking descriptor with nothing ready fails with EAGAIN.
std::expected<std::size_t, IoError> read_some(int fd, char* into, std::size_t count);

// Appends to `out` what the descriptor gives from its offset, until its end
// or until `limit` bytes were appended. `size_hint` is the size the input is
// expected to have: the buffer is sized for it (and one byte more, so an
// unchanged file shows its end in the first round) and grows only past it.
std::expected<void, IoError> read_up_to(int fd, std::string& out, std::size_t limit, std::size_t size_hint);

// read_up_to into `room`, emptied first, for a caller that keeps one buffer
// for file after file; the bytes read are given as a view into it. They are
// placed fewer than 64 bytes in, where each byte's address agrees with its
// offset in the file modulo 64. Some CPUs (AMD EPYC) copy a file's cached
// pages into memory that lies 1 to 31 bytes past that agreement about ten
// times slower (7 ms against 0.7 ms for 10 MB), and a buffer large enough
// for the allocator to map starts 16 bytes into a page: just such memory
// for every file read from its start.
std::expected<std::string_view, IoError> read_up_to_in_room(int fd, std::string& room, std::size_t limit,
                                                            std::size_t size_hint);

// Everything from the descriptor's offset to its end, or its first `limit`
// bytes. The stated size of a regular file only sizes the buffer: a file
// that grows or shrinks meanwhile is read as it is.
std::expected<std::string, IoError> read_all(int fd, std::size_t limit = SIZE_MAX);

// Everything of the file just opened on `fd` (its offset still at 0), whose
// status was taken on that descriptor. A regular file's read that comes up
// short at the size the status gives is its end, without one more read to
// see it; a file that grew or shrank meanwhile is read on to its end, as
// read_all reads it.
std::expected<std::string, IoError> read_opened_file(int fd, const struct stat& status);

// Exactly `count` bytes at `offset` (pread(2), resumed after partial and
// interrupted reads). False when the file ends first or a read fails.
bool read_exact_at(int fd, char* into, std::size_t count, off_t offset);

}  // namespace platform
