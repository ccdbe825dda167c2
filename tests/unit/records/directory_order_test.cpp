// Directory entries in the byte order of their names.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "records/directory_order.hpp"
#include "support/temp_dir.hpp"

namespace {

using records::dir_entry_name_less;
namespace fs = std::filesystem;

// Creates one file per name in a temporary folder, lists it, sorts the entries and compares the
// names with a fixed list. Sorting is needed because directory_iterator promises no order. The
// direct calls then check what std::sort relies on: a prefix sorts first, and equal names compare
// false both ways.
TEST(RecordsDirectoryOrder, DirectoryEntriesOrderByRawNameBytes) {
    test_support::TempDir temp{"vez-records"};
    const fs::path root = temp.path();
    const std::vector<std::string> names = {"b", "\xC3\xA9", "ab", "a", "_", "B", "Zeta", "a.b"};
    for (const auto& n : names) std::ofstream(root / n).close();
    std::vector<fs::directory_entry> entries{fs::directory_iterator(root), fs::directory_iterator()};
    std::sort(entries.begin(), entries.end(), dir_entry_name_less);
    std::vector<std::string> sorted;
    for (const auto& e : entries) sorted.push_back(e.path().filename().string());
    // By byte value B is 0x42, _ is 0x5F and a is 0x61; 0xC3 comes last only when bytes compare as
    // unsigned.
    EXPECT_EQ(sorted, (std::vector<std::string>{"B", "Zeta", "_", "a", "a.b", "ab", "b", "\xC3\xA9"}));

    const fs::directory_entry a(root / "a");
    const fs::directory_entry ab(root / "ab");
    EXPECT_TRUE(dir_entry_name_less(a, ab));
    EXPECT_FALSE(dir_entry_name_less(ab, a));
    EXPECT_FALSE(dir_entry_name_less(a, a));
    // Only the name counts, not the folder it sits in.
    const fs::directory_entry deeper(root / "zzz" / "a");
    EXPECT_FALSE(dir_entry_name_less(deeper, a));
    EXPECT_FALSE(dir_entry_name_less(a, deeper));
}

}  // namespace
