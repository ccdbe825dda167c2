// A session's event list, written while its journal is read, lists the
// lines the journal held when its check began: a turn appending meanwhile
// (or anything written after) neither joins the list nor fails it.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "json/json.hpp"
#include "session/event_list.hpp"
#include "support/journal_lines.hpp"
#include "unit/session/store_test_support.hpp"

namespace {

using session_test::journal_of;
using session_test::TempRoot;

TEST(EventList, ListsTheLinesTheJournalHeldWhenItsCheckBegan) {
    TempRoot root;
    auto store = session::SessionStore::open(root.path());
    ASSERT_TRUE(store);
    const std::string id = store->create_session("list")->session_id;
    ASSERT_TRUE(store->append_routine_event(id, "a", "t1", json::Value(json::Object{{"n", 1}})));
    ASSERT_TRUE(store->append_routine_event(id, "b", std::nullopt, json::Value(2)));
    auto before = store->load_events(id);
    ASSERT_TRUE(before);
    json::Array expected;
    for (const auto& event : before->events) expected.push_back(event.to_value());

    auto end = session::check_event_list(*store, id);
    ASSERT_TRUE(end) << end.error().to_string();
    ASSERT_TRUE(store->append_routine_event(id, "c", "t2", json::Value(3)));
    {
        // A line that is not UTF-8 and a torn tail, both after the end.
        std::ofstream journal(journal_of(root.path(), id), std::ios::binary | std::ios::app);
        journal << "\xff\xfe\n{\"seq_num\":4,";
    }

    std::string listed;
    testing::internal::CaptureStderr();
    auto written = session::write_event_list(*store, id, *end, [&](std::string_view piece) { listed += piece; });
    const std::string warnings = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(written) << written.error().to_string();
    EXPECT_EQ(listed, json::write_compact(json::Value(std::move(expected))));
    EXPECT_EQ(warnings, "");
}

// The listing reads a line as it stands or parses it; either way a line
// that is not UTF-8 fails it as it fails the check, wherever its bytes
// stand, and white space alone is passed over.
TEST(EventList, ALineThatIsNotUtf8FailsTheListingWhereverItsBytesStand) {
    // An ordinary line as the store writes it, around a payload's bytes.
    const auto line = [](std::string_view payload) {
        return test_support::journal_line(
            {.seq_num = 2, .session_id = "list", .turn_id = "t1", .payload = payload});
    };
    const struct {
        std::string_view name;
        std::string line;
        bool fails;
    } cases[] = {
        {"in a payload written as it stands", line("{\"a\":\"x\xff\"}"), true},
        {"in a payload that must be parsed", line("{ \"a\" : \"x\xed\xa0\x80\"}"), true},
        {"in a key", line("{\"\xc3\x28\":1}"), true},
        {"in the turn id", R"({"seq_num":2,"format_version":1,"event_kind":"k","session_id":"list","turn_id":"t)"
                           "\xff" R"(","timestamp":5,"payload":{}})",
         true},
        {"after a whole line", line("{}") + "\xff", true},
        {"in a line of no JSON", "{not json \xc0\xaf", true},
        {"none: Unicode white space alone", "\xc2\xa0 \xe3\x80\x80", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        auto store = session::SessionStore::open(root.path());
        ASSERT_TRUE(store);
        const std::string id = store->create_session("list")->session_id;
        {
            std::ofstream journal(journal_of(root.path(), id), std::ios::binary | std::ios::app);
            journal << c.line << '\n';
        }
        ASSERT_TRUE(store->append_routine_event(id, "b", std::nullopt, json::Value(2)));
        std::string listed;
        testing::internal::CaptureStderr();
        auto written = session::write_event_list(*store, id, session::kJournalEnd,
                                                 [&](std::string_view piece) { listed += piece; });
        const std::string warnings = testing::internal::GetCapturedStderr();
        EXPECT_EQ(warnings, "");
        if (c.fails) {
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error().to_string(), "I/O error: stream did not contain valid UTF-8");
        } else {
            ASSERT_TRUE(written) << written.error().to_string();
            EXPECT_NE(listed.find(R"("event_kind":"b")"), std::string::npos) << listed;
        }
    }
}

}  // namespace
