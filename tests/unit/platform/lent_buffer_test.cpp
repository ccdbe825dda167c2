// Buffers lent out of the process's kept ones: what comes back is lent
// again empty with its room, the roomiest first, and a release frees what
// is kept and what is out at that moment.
#include "platform/lent_buffer.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kSmall = 100'000;
constexpr std::size_t kLarge = 5'000'000;

// Lends one buffer per size at once, fills each with that many bytes and
// gives them all back.
void use_and_return(std::initializer_list<std::size_t> sizes) {
    std::vector<std::unique_ptr<platform::LentBuffer>> lent;
    for (const std::size_t size : sizes) {
        lent.push_back(std::make_unique<platform::LentBuffer>());
        lent.back()->bytes().assign(size, 'x');
    }
}

TEST(LentBuffer, ABufferGivenBackIsLentAgainEmptyWithItsRoom) {
    platform::release_lent_buffers();
    use_and_return({kSmall, kLarge});
    {
        platform::LentBuffer roomiest;
        EXPECT_TRUE(roomiest.bytes().empty());
        EXPECT_GE(roomiest.bytes().capacity(), kLarge);
        platform::LentBuffer next;
        EXPECT_TRUE(next.bytes().empty());
        EXPECT_GE(next.bytes().capacity(), kSmall);
        EXPECT_LT(next.bytes().capacity(), kLarge);
        platform::LentBuffer none_left;
        EXPECT_LT(none_left.bytes().capacity(), kSmall);
    }
    platform::release_lent_buffers();
}

TEST(LentBuffer, AReleaseFreesWhatIsKeptAndWhatIsOut) {
    platform::release_lent_buffers();
    use_and_return({kLarge});
    auto out = std::make_unique<platform::LentBuffer>();
    out->bytes().assign(kLarge, 'y');
    use_and_return({kSmall});

    platform::release_lent_buffers();
    out.reset();  // given back after the release: freed, not kept
    platform::LentBuffer after;
    EXPECT_LT(after.bytes().capacity(), kSmall);
}

}  // namespace
