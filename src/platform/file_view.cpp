/*
 * Maps the start of a file once; every pointer shared from the view keeps that one mapping alive.
 */
#include "platform/file_view.hpp"

#include <sys/mman.h>

#include <utility>

namespace platform {

std::optional<FileView> FileView::of(int fd, std::size_t size) {
    if (size == 0) return std::nullopt;
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) return std::nullopt;
    // munmap needs the length again, so the deleter carries it.
    std::shared_ptr<const char> bytes(static_cast<const char*>(mapped),
                                      [size](const char* at) { ::munmap(const_cast<char*>(at), size); });
    return FileView(std::move(bytes), size);
}

}  // namespace platform
