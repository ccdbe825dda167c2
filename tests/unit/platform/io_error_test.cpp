// The failed call's name is for logs: the text callers show never carries it,
// and two errors of one errno are the same failure whichever call reported it.
#include "platform/io_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(IoError, NamesTheFailedCallOnlyInLogs) {
    errno = ENOENT;
    const platform::IoError named = platform::last_io_error("openat");
    EXPECT_EQ(named.to_string(), "No such file or directory (os error 2)");
    EXPECT_EQ(named.to_log_string(), "openat: No such file or directory (os error 2)");

    const platform::IoError unnamed{ENOENT};
    EXPECT_EQ(unnamed.to_log_string(), "No such file or directory (os error 2)");
    EXPECT_EQ(named, unnamed);
    EXPECT_NE(named, (platform::IoError{EIO, "openat"}));
}

}  // namespace
