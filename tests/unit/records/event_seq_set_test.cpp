// The set of journal sequence numbers taken from a JSON array: unsigned
// integers only, anything else ignored.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string_view>

#include "json/json.hpp"
#include "records/event_seq_set.hpp"

namespace {

using records::collect_event_seq_set;

// Parses small JSON texts, passes each value to collect_event_seq_set by pointer and compares the
// resulting sets. Duplicates collapse, so 3,1,3 gives {1, 3}; -2, 2.0, "4" and 1e2 are left out,
// as is 18446744073709551616, one past the largest uint64_t. Anything but an array gives an empty
// set, and so does a null pointer, which lets the result of find be passed on unchecked.
TEST(RecordsEventSeqSet, CollectEventSeqSetKeepsUnsignedIntegersOnly) {
    struct Case {
        std::string_view json;
        std::set<std::uint64_t> expected;
    };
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
    EXPECT_TRUE(collect_event_seq_set(nullptr).empty());

    auto checkpoint = json::parse_value(R"({"completed_tool_exchange_event_seqs":[9,4]})");
    ASSERT_TRUE(checkpoint);
    EXPECT_EQ(collect_event_seq_set(checkpoint->find("completed_tool_exchange_event_seqs")),
              (std::set<std::uint64_t>{4, 9}));
    EXPECT_TRUE(collect_event_seq_set(checkpoint->find("assistant_progress_event_seqs")).empty());
}

}  // namespace
