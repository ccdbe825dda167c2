// Exclusive advisory locks: a held lock refuses a non-waiting caller at
// once and lets a waiting one in as soon as it is released.
#include "platform/file_lock.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/temp_dir.hpp"

namespace {

// Each call makes a separate open of the file, which lets one process play two competing lock
// owners.
platform::UniqueFd open_lock_file(const std::filesystem::path& path) {
    return platform::UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
}

TEST(FileLock, AHeldLockRefusesANonWaitingCallerAndAdmitsAWaitingOneOnRelease) {
    test_support::TempDir dir("vez-lock");
    const auto path = dir.path() / "lock";
    auto holder = platform::lock_file_exclusively(path, 0600);
    ASSERT_TRUE(holder.has_value());

    const platform::UniqueFd other = open_lock_file(path);
    // Refused although the holder is in the same process: the lock goes with the open file, not
    // with the process.
    auto refused = platform::lock_exclusively(other.get(), platform::LockWait::No);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, EWOULDBLOCK);
    auto second_owner = platform::lock_file_exclusively(path, 0600);
    ASSERT_FALSE(second_owner.has_value());
    EXPECT_EQ(second_owner.error().code, EWOULDBLOCK);

    std::atomic<bool> locked{false};
    std::thread waiter([&] {
        // Uses the descriptor that was refused above, so a failed attempt must leave it fit for
        // another try.
        EXPECT_TRUE(platform::lock_exclusively(other.get(), platform::LockWait::Yes).has_value());
        locked = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Holds on a slow machine too, since a waiter that has not started leaves the flag false.
    EXPECT_FALSE(locked.load());
    // Resetting the holder releases the lock. It has to come before the join, which would
    // otherwise wait forever for the blocked thread.
    holder->reset();
    waiter.join();
    EXPECT_TRUE(locked.load());
}

}  // namespace
