// The shared text helpers: character-counted cleaning, byte
// window search, the capped file read, byte order of directory entries and
// the set of sequence numbers taken from a JSON array.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "json/json.hpp"
#include "records/capped_file_read.hpp"
#include "records/character_text.hpp"
#include "records/directory_order.hpp"
#include "records/event_seq_set.hpp"
#include "records/literal_windows.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace records;
namespace fs = std::filesystem;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// `n` counts copies of `part`, not bytes: repeat("é", 170) is 170 characters but 340 bytes. An `n`
// of zero gives an empty string.
std::string repeat(std::string_view part, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += part;
    return out;
}

// ---------------------------------------------------------------- sanitize_label_text

TEST(RecordsTextHelpers, SanitizeLabelTextDropsWhatWouldBreakAHeader) {
    // `limit` counts the characters that stay in the result, not bytes. With a limit of 2 the text
    // "é日本😀" becomes "é日", which is five bytes long.
    struct Case {
        std::string_view text;
        std::size_t limit;
        std::string_view expected;
    };
    const Case cases[] = {
        {"report.pdf", 160, "report.pdf"},
        {"a[b]c\nd\te\x7f", 160, "abcde"},
        {"\xC2\x85x\xC2\x9F", 160, "x"},              // U+0085 and U+009F are controls
        {"\xC2\xA0x", 160, "\xC2\xA0x"},              // U+00A0 is not
        {"back\\slash {x} (y)", 160, "back\\slash {x} (y)"},
        {"é日本😀", 2, "é日"},
        {"\n\r\t\x01[]", 160, ""},
        {"abc", 0, ""},
        {"", 5, ""},
        {"[[[ab", 1, "a"},                             // skipped characters do not count
        {"a\xFF" "b", 160, "a\xEF\xBF\xBD" "b"},       // invalid UTF-8 comes out replaced
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sanitize_label_text(c.text, c.limit), c.expected) << c.text;
    }
}

TEST(RecordsTextHelpers, SanitizeLabelTextCountsOnlyKeptCharacters) {
    // 250 characters, every fifth a line feed or a bracket: 200 stay, of which
    // the first 160 are kept.
    std::string name;
    std::string kept;
    // `i` is a multiple of 5 wherever this table is read, so `i % 3` runs 0, 2, 1, 0 for i = 0, 5,
    // 10, 15 and each of the three characters gets its turn.
    constexpr std::string_view kDropped[] = {"\n", "[", "]"};
    for (int i = 0; i < 250; ++i) {
        if (i % 5 == 0) {
            name += kDropped[i % 3];
        } else {
            const char c = static_cast<char>('a' + i % 26);
            name += c;
            // Four of every five characters stay, so the 160th kept one comes at i = 199. A limit
            // that also counted the dropped characters would end after 128 letters, and the
            // comparison below would show it.
            if (kept.size() < 160) kept += c;
        }
    }
    const std::string label = sanitize_label_text(name, 160);
    EXPECT_EQ(label, kept);
    EXPECT_EQ(label.find_first_of("[]\n"), std::string::npos);

    // Two-byte characters tell a character limit from a byte limit: 160 characters are 320 bytes
    // here, while cutting at 160 bytes would leave 80 characters.
    EXPECT_EQ(sanitize_label_text(repeat("é", 170), 160), repeat("é", 160));
}

// ---------------------------------------------------------------- find_next_literal_window

TEST(RecordsTextHelpers, LiteralWindowsFindEachOccurrenceInTurn) {
    // Four bytes hold 4 - 2 + 1 = 3 windows of length two, starting at 0, 1 and 2.
    LiteralWindows overlapping("aaaa", 2);
    EXPECT_EQ(overlapping.windows_left(), 3u);
    for (std::size_t start : {0u, 1u, 2u}) {
        ASSERT_TRUE(find_next_literal_window(overlapping, "aa")) << start;
        // After a match the position is one past the start of the match, not past its end. That is
        // why the next search can find an overlapping occurrence.
        EXPECT_EQ(overlapping.position(), start + 1);
    }
    EXPECT_FALSE(find_next_literal_window(overlapping, "aa"));
    EXPECT_EQ(overlapping.windows_left(), 0u);
    // Asking again once the windows are used up must still report nothing.
    EXPECT_FALSE(find_next_literal_window(overlapping, "aa"));

    LiteralWindows abc("abcabc", 2);
    EXPECT_TRUE(find_next_literal_window(abc, "bc"));
    EXPECT_EQ(abc.position(), 2u);
    EXPECT_TRUE(find_next_literal_window(abc, "bc"));
    // The second "bc" starts at 4, so the position becomes 5. With six bytes and windows of two,
    // the last start is 4, and the next search has nothing left to look at.
    EXPECT_EQ(abc.position(), 5u);
    EXPECT_FALSE(find_next_literal_window(abc, "bc"));
}

TEST(RecordsTextHelpers, LiteralWindowsCompareBytesExactly) {
    struct Case {
        std::string_view haystack;
        std::string_view needle;
        bool found;
    };
    using namespace std::string_view_literals;
    // The `sv` suffix keeps the embedded NUL. Built from a plain literal, a string_view would end
    // at the first zero byte, "\0b" would become an empty needle and the row would test something
    // else.
    const Case cases[] = {
        {"xxxxab", "ab", true},           // the last possible window
        {"abxxxx", "ab", true},
        {"Hello world", "hello", false},  // no case folding
        {"ab", "abc", false},             // shorter than the needle: no window
        {"", "a", false},
        {"abc", "abc", true},
        {"a\0b"sv, "\0b"sv, true},
        {"caf\xC3\xA9", "e\xCC\x81", false},  // no normalisation
    };
    for (const Case& c : cases) {
        // A search moves the windows forward, so each row needs a fresh object, with a window
        // length equal to the needle's.
        LiteralWindows windows(c.haystack, c.needle.size());
        EXPECT_EQ(find_next_literal_window(windows, c.needle), c.found) << c.haystack << " / " << c.needle;
    }
}

TEST(RecordsTextHelpers, LiteralWindowsEdgesOfTheWindowLength) {
    // An empty needle is found at every position, the end included.
    LiteralWindows empty("ab", 0);
    EXPECT_EQ(empty.windows_left(), 3u);
    EXPECT_TRUE(find_next_literal_window(empty, ""));
    EXPECT_TRUE(find_next_literal_window(empty, ""));
    EXPECT_TRUE(find_next_literal_window(empty, ""));
    EXPECT_FALSE(find_next_literal_window(empty, ""));

    // A needle of another length than the windows never matches.
    LiteralWindows windows("abab", 2);
    EXPECT_FALSE(find_next_literal_window(windows, "aba"));
    // The failed search still consumes all the windows; it does not leave them for a later call
    // with a needle of the right length.
    EXPECT_EQ(windows.windows_left(), 0u);

    LiteralWindows too_long("ab", 3);
    EXPECT_EQ(too_long.windows_left(), 0u);
}

// ---------------------------------------------------------------- files

class RecordsTextHelpersFiles : public ::testing::Test {
protected:
    test_support::TempDir temp_{"vez-records"};

    void SetUp() override {
        root_ = temp_.path();
    }

    // A file of `size` bytes whose first and last bytes are marked.
    fs::path make_file(const std::string& name, std::size_t size) {
        // Creates the file, or empties an existing one of that name, so a loop can reuse one name.
        // resize_file needs the file to exist and fills the new length with zero bytes. With size
        // 1 both marks fall on offset 0 and 'L' replaces 'F'.
        const fs::path path = root_ / name;
        std::ofstream(path, std::ios::binary).close();
        fs::resize_file(path, size);
        if (size > 0) {
            // Opening with `in` as well as `out` keeps the contents; `out` alone would truncate
            // the file back to zero bytes.
            std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
            f.put('F');
            f.seekp(static_cast<std::streamoff>(size - 1));
            f.put('L');
        }
        return path;
    }

    // The returned UniqueFd owns the descriptor. A failed open puts -1 into it, so callers assert
    // on the result before using it.
    static platform::UniqueFd open_read(const fs::path& path, int flags = O_RDONLY) {
        return platform::UniqueFd(::open(path.c_str(), flags | O_CLOEXEC));
    }

    // F_GETFD on a number that is not open fails with EBADF. The answer holds only while no other
    // descriptor has been opened since, because the system hands out freed numbers again.
    static bool is_closed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

    fs::path root_;
};

TEST_F(RecordsTextHelpersFiles, ReadFileCappedStopsOneByteBeyondTenMebibytes) {
    constexpr std::size_t kTenMiB = 10 * 1024 * 1024;
    constexpr std::size_t kLarge = 64 * 1024 * 1024;
    struct Case {
        std::size_t size;
        std::size_t budget;
        std::size_t expected;
    };
    // Each expected size is the smallest of file size, budget and 10 MiB + 1. The extra byte lets
    // a caller tell a file of exactly 10 MiB from a longer one. The last row uses the largest
    // possible budget, where adding one to it would wrap to zero.
    const Case cases[] = {
        {kTenMiB, kLarge, kTenMiB},
        {2 * kTenMiB, kLarge, kTenMiB + 1},
        {kTenMiB + 1, kLarge, kTenMiB + 1},
        {1000, 100, 100},
        {1000, 0, 0},
        {0, kLarge, 0},
        {5, std::numeric_limits<std::size_t>::max(), 5},
    };
    for (const Case& c : cases) {
        const fs::path path = make_file("f", c.size);
        auto fd = open_read(path);
        ASSERT_TRUE(fd);
        // The number has to be taken before the move, since `fd` gives up the descriptor to the
        // call below.
        const int raw = fd.get();
        auto bytes = read_file_capped(std::move(fd), c.budget);
        ASSERT_TRUE(bytes) << bytes.error().to_string();
        EXPECT_EQ(bytes->size(), c.expected) << c.size << " " << c.budget;
        if (c.expected > 0) {
            EXPECT_EQ(bytes->front(), 'F');
        }
        // The last byte can be checked only when the whole file was read; a capped result ends
        // somewhere in the zero filling.
        if (c.expected == c.size && c.size > 0) {
            EXPECT_EQ(bytes->back(), 'L');
        }
        EXPECT_TRUE(is_closed(raw));
    }
}

TEST_F(RecordsTextHelpersFiles, ReadFileCappedReadsUntilTheEndOfAStream) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    platform::UniqueFd read_end(fds[0]);
    // More than a pipe holds, so the reader sees several short reads.
    const std::string sent = repeat("0123456789abcdef", 16 * 1024);
    // Writing must happen on a second thread: a full pipe blocks the writer until someone reads.
    // `sent` is captured by reference and so has to outlive the thread, while the descriptor is
    // copied. Closing it at the end is what gives the reader its end of file.
    std::thread writer([fd = fds[1], &sent] {
        std::size_t off = 0;
        while (off < sent.size()) {
            const std::size_t n = std::min<std::size_t>(1000, sent.size() - off);
            const ssize_t w = ::write(fd, sent.data() + off, n);
            if (w <= 0) break;
            off += static_cast<std::size_t>(w);
        }
        ::close(fd);
    });
    // The budget of 1,048,576 bytes is above the 262,144 sent, so the end of the stream ends the
    // read, not the budget.
    auto bytes = read_file_capped(std::move(read_end), 1 << 20);
    // Join before the assertion: ASSERT_TRUE returns from the test on failure, and destroying a
    // thread that is still joinable terminates the program.
    writer.join();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, sent);
}

TEST_F(RecordsTextHelpersFiles, ReadFileCappedClosesTheFileOnFailure) {
    // A directory can be opened for reading, but read() on it fails with EISDIR. This gives a
    // valid descriptor whose first read fails.
    auto fd = open_read(root_, O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(fd);
    const int raw = fd.get();
    auto bytes = read_file_capped(std::move(fd), 100);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().code, EISDIR);
    EXPECT_TRUE(is_closed(raw));
}

TEST_F(RecordsTextHelpersFiles, DirectoryEntriesOrderByRawNameBytes) {
    // The names separate byte order from other orders: capitals come before "_", which comes
    // before small letters, and "a.b" comes before "ab" because '.' is less than 'b'. The first
    // byte of "\xC3\xA9" must compare as unsigned to land last; as a signed char it would be
    // negative and sort first.
    const std::vector<std::string> names = {"b", "\xC3\xA9", "ab", "a", "_", "B", "Zeta", "a.b"};
    for (const auto& n : names) make_file(n, 0);
    std::vector<fs::directory_entry> entries{fs::directory_iterator(root_), fs::directory_iterator()};
    std::sort(entries.begin(), entries.end(), dir_entry_name_less);
    std::vector<std::string> sorted;
    for (const auto& e : entries) sorted.push_back(e.path().filename().string());
    EXPECT_EQ(sorted, (std::vector<std::string>{"B", "Zeta", "_", "a", "a.b", "ab", "b", "\xC3\xA9"}));

    const fs::directory_entry a(root_ / "a");
    const fs::directory_entry ab(root_ / "ab");
    EXPECT_TRUE(dir_entry_name_less(a, ab));
    EXPECT_FALSE(dir_entry_name_less(ab, a));
    // std::sort needs a strict ordering, so an entry must not be less than itself.
    EXPECT_FALSE(dir_entry_name_less(a, a));
    // Only the name counts, not the folder it sits in.
    const fs::directory_entry deeper(root_ / "zzz" / "a");
    // False in both directions means the two count as equal, so sorting entries from several
    // folders leaves the order of equal names open.
    EXPECT_FALSE(dir_entry_name_less(deeper, a));
    EXPECT_FALSE(dir_entry_name_less(a, deeper));
}

// ---------------------------------------------------------------- collect_event_seq_set

TEST(RecordsTextHelpers, CollectEventSeqSetKeepsUnsignedIntegersOnly) {
    struct Case {
        std::string_view json;
        std::set<std::uint64_t> expected;
    };
    // The form of the number decides, not its value: 2.0 and 1e2 are left out although they are
    // whole. 18446744073709551615 is the largest 64-bit value and stays, while one more is dropped
    // without failing the parse. A repeated 3 appears once, and a value that is not an array gives
    // an empty set.
    const Case cases[] = {
        {R"([3,1,3,-2,2.0,"4"])", {1, 3}},
        {"[]", {}},
        {R"([null,true,[1],{"a":2},1e2])", {}},
        {"[18446744073709551615,0,18446744073709551616]", {0, std::numeric_limits<std::uint64_t>::max()}},
        {R"({"0":1})", {}},
        {"7", {}},
        {"null", {}},
    };
    for (const Case& c : cases) {
        auto value = json::parse_value(c.json);
        ASSERT_TRUE(value) << c.json;
        EXPECT_EQ(collect_event_seq_set(&*value), c.expected) << c.json;
    }
    // A null pointer counts as no numbers, which lets the result of `find` be passed on without a
    // check, as below.
    EXPECT_TRUE(collect_event_seq_set(nullptr).empty());

    auto checkpoint = json::parse_value(R"({"completed_tool_exchange_event_seqs":[9,4]})");
    ASSERT_TRUE(checkpoint);
    EXPECT_EQ(collect_event_seq_set(checkpoint->find("completed_tool_exchange_event_seqs")),
              (std::set<std::uint64_t>{4, 9}));
    // The key is absent from this object, and the outcome is an empty set, not an error.
    EXPECT_TRUE(collect_event_seq_set(checkpoint->find("assistant_progress_event_seqs")).empty());
}

}  // namespace
