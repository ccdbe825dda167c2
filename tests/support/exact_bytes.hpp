#pragma once
// A heap copy of a text's bytes and nothing after them, so that a read past
// the text's end lands outside the allocation, where AddressSanitizer
// reports it. A std::string keeps a terminator and often spare room after
// its bytes, which would hide such a read.

#include <cstring>
#include <memory>
#include <string_view>

namespace test_support {

class ExactBytes {
public:
    explicit ExactBytes(std::string_view text)
        : bytes_(std::make_unique_for_overwrite<char[]>(text.size())), size_(text.size()) {
        if (size_ != 0) std::memcpy(bytes_.get(), text.data(), size_);
    }

    std::string_view view() const { return {bytes_.get(), size_}; }

private:
    std::unique_ptr<char[]> bytes_;
    std::size_t size_;
};

}  // namespace test_support
