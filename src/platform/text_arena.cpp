#include "platform/text_arena.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace platform {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Large enough that a huge page is mostly filled, small enough that the
// first mapping (left on ordinary pages) costs a short session nothing.
constexpr std::size_t kMappingSize = std::size_t{4} << 20;
// A larger text would leave most of a mapping unused.
constexpr std::size_t kLargestShared = kMappingSize / 8;
// The first mapping's ordinary pages are made present this many bytes at
// a time, just ahead of the texts written into them: one call instead of a
// fault for each page, which costs some 20 us on a virtual machine.
constexpr std::size_t kPresentStep = std::size_t{64} << 10;

}  // namespace

struct TextArena::Mapping {
    char* base = nullptr;
    std::size_t size = 0;

    Mapping(char* b, std::size_t s) : base(b), size(s) {}
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() { ::munmap(base, size); }
};

// Maps the next room, aligned on a huge page so that all of it can be
// backed by them; the first is left on ordinary pages.
bool TextArena::map_next() {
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
    // Huge pages come one fault each: nothing to make present ahead.
    present_ = base;
    if (mappings_ > 0) {
        (void)::madvise(base, kMappingSize, MADV_HUGEPAGE);
        present_ = base + kMappingSize;
    }
    mapping_ = std::make_shared<Mapping>(base, kMappingSize);
    next_ = base;
    left_ = kMappingSize;
    ++mappings_;
    return true;
}

void TextArena::make_present(const char* until) {
    const std::size_t wanted = static_cast<std::size_t>(until - present_);
    const std::size_t step = (wanted + kPresentStep - 1) / kPresentStep * kPresentStep;
    char* const end = mapping_->base + mapping_->size;
    char* const to = static_cast<std::size_t>(end - present_) < step ? end : present_ + step;
    // A kernel that cannot (before Linux 5.14) leaves the pages to come at
    // first touch, as they would anyway.
    (void)::madvise(present_, static_cast<std::size_t>(to - present_), MADV_POPULATE_WRITE);
    present_ = to;
}

std::shared_ptr<const char> TextArena::copy(std::string_view text) {
    if (text.size() > kLargestShared || (text.size() > left_ && !map_next())) {
        auto own = std::make_shared<const std::string>(text);
        return std::shared_ptr<const char>(own, own->data());
    }
    if (next_ + text.size() > present_) make_present(next_ + text.size());
    if (!text.empty()) std::memcpy(next_, text.data(), text.size());
    std::shared_ptr<const char> out(mapping_, next_);
    next_ += text.size();
    left_ -= text.size();
    return out;
}

}  // namespace platform
