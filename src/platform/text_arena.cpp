#include "platform/text_arena.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace platform {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Large enough that a huge page is mostly filled.
constexpr std::size_t kMappingSize = std::size_t{4} << 20;
// The first mapping, left on ordinary pages: room for a short session's
// texts, small enough that a long session, which each fault of an ordinary
// page costs some 20 us on a virtual machine, soon has huge pages.
constexpr std::size_t kFirstMappingSize = std::size_t{256} << 10;
// A larger text would leave most of a mapping unused.
constexpr std::size_t kLargestShared = kMappingSize / 8;

}  // namespace

struct TextArena::Mapping {
    char* base = nullptr;
    std::size_t size = 0;

    Mapping(char* b, std::size_t s) : base(b), size(s) {}
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() { ::munmap(base, size); }
};

// Maps the next room: the first small, on ordinary pages; the others
// aligned on a huge page so that all of each can be backed by them.
bool TextArena::map_next() {
    if (mappings_ == 0) {
        void* mapped =
            ::mmap(nullptr, kFirstMappingSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) return false;
        use(static_cast<char*>(mapped), kFirstMappingSize);
        return true;
    }
    const std::size_t span = kMappingSize + kHugePage;
    void* mapped = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return false;
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
    // Only whole pages are given back: the mapping's start and size are
    // page-aligned, and so are the huge-page boundary and its end.
    if (aligned > start) ::munmap(mapped, aligned - start);
    const std::uintptr_t tail = aligned + kMappingSize;
    if (start + span > tail) ::munmap(reinterpret_cast<void*>(tail), start + span - tail);
    char* base = reinterpret_cast<char*>(aligned);
    (void)::madvise(base, kMappingSize, MADV_HUGEPAGE);
    use(base, kMappingSize);
    return true;
}

void TextArena::use(char* base, std::size_t size) {
    mapping_ = std::make_shared<Mapping>(base, size);
    next_ = base;
    left_ = size;
    ++mappings_;
}

std::shared_ptr<const char> TextArena::copy(std::string_view text) {
    if (text.size() > kLargestShared || (text.size() > left_ && !map_next())) {
        auto own = std::make_shared<const std::string>(text);
        return std::shared_ptr<const char>(own, own->data());
    }
    if (!text.empty()) std::memcpy(next_, text.data(), text.size());
    std::shared_ptr<const char> out(mapping_, next_);
    next_ += text.size();
    left_ -= text.size();
    return out;
}

}  // namespace platform
