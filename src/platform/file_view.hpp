#pragma once
// A read-only view of the first bytes of an open file, shared by whatever
// keeps texts that lie in it: a reader of a large file that only grows can
// keep the texts it found where they lie, in the page cache, instead of
// copying each into memory of its own, which costs a fresh page for every
// few kilobytes kept.
//
//   auto view = platform::FileView::of(fd, size);        // nothing when it cannot be mapped
//   std::shared_ptr<const char> text = view->share(offset);  // lives as long as any copy of it
//
// A byte of the view may be read only while the file still holds it: one
// cut back below it makes the read fault. Only a file whose owner never
// cuts below what was viewed (it appends, and cuts back at most an
// unfinished last record, or the record of an append that failed, to where
// the file ended before it) may be viewed.

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace platform {

class FileView {
public:
    // The first `size` bytes of the file open on `fd` (which may be closed
    // afterwards); nothing when the file is empty or cannot be mapped.
    static std::optional<FileView> of(int fd, std::size_t size);

    [[nodiscard]] std::size_t size() const { return size_; }
    // The view's bytes from `offset` on, kept alive by the pointer.
    [[nodiscard]] std::shared_ptr<const char> share(std::size_t offset) const {
        return {bytes_, bytes_.get() + offset};
    }

private:
    FileView(std::shared_ptr<const char> bytes, std::size_t size) : bytes_(std::move(bytes)), size_(size) {}

    std::shared_ptr<const char> bytes_;
    std::size_t size_ = 0;
};

}  // namespace platform
