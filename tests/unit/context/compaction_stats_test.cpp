/*
 * Checks the JSON form of context::CompactionStats by writing it as compact text: one test parses
 * a fresh record back and examines its whole shape, the other sets four members and looks for them
 * in the text.
 */
#include "context/compaction_stats.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.hpp"

namespace {

TEST(CompactionStats, FreshRecordJsonHasAllMembersInByteOrder) {
    const json::Value value = json::to_value(context::CompactionStats{});
    const std::string text = json::write_compact(value);
    const auto reparsed = json::parse_value(text);
    ASSERT_TRUE(reparsed.has_value());
    ASSERT_TRUE(reparsed->is_object());

    // A fresh record writes unset members as null and its lists as [], which gives 8 nulls and 2
    // empty arrays among 38 keys; adding or removing a member changes these totals.
    std::vector<std::string> keys;
    std::size_t nulls = 0;
    std::size_t arrays = 0;
    for (const auto& [key, member] : reparsed->as_object()) {
        keys.push_back(key);
        if (member.is_null()) ++nulls;
        if (member.is_array()) {
            ++arrays;
            EXPECT_TRUE(member.as_array().empty()) << key;
        }
    }
    EXPECT_EQ(keys.size(), 38U);
    EXPECT_TRUE(std::ranges::is_sorted(keys));
    EXPECT_EQ(nulls, 8U);
    EXPECT_EQ(arrays, 2U);
    // Searching the raw text checks the order as written, before a parse could reorder the keys.
    EXPECT_NE(text.find(R"("blocks_compacted":0,"blocks_omitted":0,"blocks_retained":0,)"), std::string::npos);
}

TEST(CompactionStats, SetMembersAreWritten) {
    context::CompactionStats stats;
    stats.reduction_percent = -12;
    stats.model_summary_input_tokens = 42;
    stats.model_summary_failure_history = {"invalid_json"};
    stats.model_summary_response_format = "prompt_only";
    const std::string text = json::write_compact(json::to_value(stats));
    EXPECT_NE(text.find(R"("reduction_percent":-12)"), std::string::npos);
    EXPECT_NE(text.find(R"("model_summary_input_tokens":42)"), std::string::npos);
    EXPECT_NE(text.find(R"("model_summary_failure_history":["invalid_json"])"), std::string::npos);
    EXPECT_NE(text.find(R"("model_summary_response_format":"prompt_only")"), std::string::npos);
}

}  // namespace
