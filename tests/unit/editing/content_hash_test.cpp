/*
 * Checks the content hash against known SHA-256 values, first in sequence on one thread and then
 * on four threads at once.
 */
#include "editing/content_hash.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

struct KnownHash {
    std::string bytes;
    std::string hash;
};

// A function-local static is initialised once even when threads race for it, and is only read
// afterwards, so the threads share it without a lock.
const std::vector<KnownHash>& known_hashes() {
    static const std::vector<KnownHash> known{
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    return known;
}

// Each hash starts afresh, whatever was hashed before it on the thread, and
// threads hashing at once do not mix their inputs.
TEST(ContentHash, GivesSha256OfTheBytesWhateverCameBeforeAndOnEveryThread) {
    // In the second round the empty input directly follows the million-byte one, so leftover state
    // would show.
    for (int round = 0; round < 2; ++round) {
        for (const KnownHash& known : known_hashes()) EXPECT_EQ(editing::content_hash(known.bytes), known.hash);
    }
    std::vector<std::thread> threads;
    // One slot per thread, sized before any thread starts, so no two threads write the same
    // element.
    std::vector<int> mismatches(4, 0);
    for (std::size_t t = 0; t < mismatches.size(); ++t) {
        threads.emplace_back([&mismatches, t] {
            for (int round = 0; round < 50; ++round) {
                // Offset by `t`, so threads 0, 1 and 2 hash different inputs in the same round.
                const KnownHash& known = known_hashes()[(t + static_cast<std::size_t>(round)) % known_hashes().size()];
                if (editing::content_hash(known.bytes) != known.hash) ++mismatches[t];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (const int count : mismatches) EXPECT_EQ(count, 0);
}

}  // namespace
