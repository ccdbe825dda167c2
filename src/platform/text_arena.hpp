#pragma once
// Room for many texts that are written once and then only read, such as the
// tool results of a conversation restored from its journal where they
// cannot be kept in a view of it (platform::FileView), or that a
// checkpoint holds in another form.
//
// A long session can restore a hundred megabytes and more of such text
// before a turn may start. Taken from the heap, every 4 KB page of it is faulted in
// one at a time, which cost more than reading the journal. Here the texts
// are packed into large mappings, and once the room in use passes its first
// mapping the system is asked to back the others with huge pages (it may
// decline): a small conversation keeps the pages it would have had before.
//
//   platform::TextArena arena;
//   std::shared_ptr<const char> text = arena.copy(bytes);  // keeps its mapping alive
//
// Each copy shares the ownership of the mapping it lies in, which is given
// back when its last text goes, even if the arena went long before.

#include <cstddef>
#include <memory>
#include <string_view>

namespace platform {

class TextArena {
public:
    TextArena() = default;
    TextArena(const TextArena&) = delete;
    TextArena& operator=(const TextArena&) = delete;

    // A copy of `text`, valid for as long as a copy of the pointer lives.
    // A text too large to share a mapping well gets an allocation of its own.
    [[nodiscard]] std::shared_ptr<const char> copy(std::string_view text);

private:
    struct Mapping;
    bool map_next();
    // Makes the pages of the current mapping present up to `until`, and
    // a little past it.
    void make_present(const char* until);

    std::shared_ptr<Mapping> mapping_;
    char* next_ = nullptr;
    std::size_t left_ = 0;
    char* present_ = nullptr;  // the current mapping's pages below it are present
    std::size_t mappings_ = 0;
};

}  // namespace platform
