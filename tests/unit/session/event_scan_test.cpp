// The start-up scanner judges a journal line exactly as the record reader
// does, builds payloads only for the kinds it is asked for, and finds the
// same attachment names in payloads it only scans as in the values it
// builds.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "session/attachment_cleanup.hpp"
#include "session/event_scan.hpp"
#include "session/line_kind.hpp"
#include "support/journal_lines.hpp"

namespace {

using session::EventScanner;
using session::ReferencedAttachments;

const std::string kA = "0f8fad5b-d9cb-469f-a165-70867728950e.pdf";
const std::string kB = "7c9e6679-7425-40de-944b-e07fc1f90ae7.png";

// A line as the store writes it, with `payload` as it stands.
std::string line(std::string_view kind, std::string_view payload, std::optional<std::string_view> turn = "t1") {
    return test_support::journal_line(
        {.seq_num = 3, .event_kind = kind, .session_id = "s", .turn_id = turn, .timestamp = 9, .payload = payload});
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

bool wanted(std::string_view kind) {
    return kind == "wanted" || kind == "top" || kind == "some" || kind == "kind-of-58";
}
bool top_level_only(std::string_view kind) { return kind == "top" || kind == "some"; }
// The kinds whose records a reader of the scanner keeps, for kind_kept().
bool kept_kind(std::string_view kind) { return kind == "k" || kind == "top" || kind == "kind-of-58"; }
// The members a scanner of "some" keeps.
bool some_member(std::string_view key) { return key == "n" || key == "text" || key == "member-of-42"; }

// What a payload read top-level only must hold: its members (those `keep`
// names, and any name of a file), with every object or array among them
// standing as null.
json::Value top_level_of(const json::Value& payload, bool (*keep)(std::string_view) = nullptr) {
    if (!payload.is_object()) return payload;
    json::Object out;
    for (const auto& [key, value] : payload.as_object()) {
        if (keep != nullptr && !keep(key) && key != session::kAttachmentReferenceKey) continue;
        out.set(key, value.is_object() || value.is_array() ? json::Value() : value);
    }
    return json::Value(std::move(out));
}

// Lines of every kind the two readers must judge alike: journal text, and
// each fault and odd spelling the quick pass must leave to the strict reader.
std::vector<std::string> judged_lines() {
    const std::string ref_a = R"({"file_reference":")" + kA + R"("})";
    return {
        line("k", "null"),
        line("k", R"({"text":"caf\u00e9 \ud83d\ude00","n":[1,-2,3.5e-7,1e300,-0,true,false,null]})"),
        line("k", R"({"n":1e400})"),
        line("k", R"({"a":1})", std::nullopt),
        R"({"seq_num":3,"format_version":1,"event_kind":"k","session_id":"s","turn_id":null,"timestamp":9,"payload":{"a":1}})",
        R"([3,1,"k","s","t1",9,{"a":[]}])",
        R"([3,1,"k","s",null,9])",
        R"([3,1,"k","s","t1",9,null,4])",
        R"({"payload":)" + ref_a + R"(,"seq_num":3,"format_version":1,"event_kind":"k","session_id":"s","timestamp":9})",
        R"({"seq_num":3,"format_version":1,"event_kind":"k","session_id":"s","timestamp":9})",
        R"({"seq_num":3,"format_version":1,"event_kind":"k","session_id":"s","timestamp":9,"payload":1,"payload":2})",
        R"({"seq_num":3,"format_version":4294967296,"event_kind":"k","session_id":"s","timestamp":9,"payload":1})",
        R"({"seq_num":"3","format_version":1,"event_kind":"k","session_id":"s","timestamp":9,"payload":1})",
        R"({"seq_num":3,"format_version":1,"event_kind":7,"session_id":"s","timestamp":9,"payload":1})",
        R"({"seq_num":3,"format_version":1,"event_kind":"k","session_id":"s","turn_id":5,"timestamp":9,"payload":1})",
        R"({"seq_num":3,"format_version":1,"other":{"x":[1,2,}],"event_kind":"k","session_id":"s","timestamp":9,"payload":1})",
        R"("a record")",
        line("k", nested(126)),
        line("k", nested(127)),
        line("k", R"({"a":"bad \x escape"})"),
        line("k", "{\"a\":\"control \x01 byte\"}"),
        line("k", "{\"a\":\"cut \xe2\x82 sequence\"}"),
        line("k", R"({"a":[1,2,]})"),
        line("k", R"({"a":1,})"),
        line("k", R"({"a" 1})"),
        line("k", R"({"a":01})"),
        line("k", R"({"a":tru})"),
        line("k", R"({"a":"\ud800"})"),
        line("k", R"({"a":1})") + " x",
        line("k", R"({"a":1})") + " \r",
        line("k", R"({"a":[1,{"b":)"),
        // Attachment names wherever the value walk finds them.
        line("k", R"({"request":{"attachments":[{"id":"x","file_reference":")" + kA + R"("},{"file_reference":")" +
                      kB + R"("}]}})"),
        line("k", R"([[{"file_reference":")" + kB + R"("}]])"),
        line("k", R"({"file_reference":{"file_reference":")" + kA + R"("}})"),
        line("k", R"({"file_\u0072eference":")" + kA + R"("})"),
        line("k", R"({"file_reference":")" + kA + R"(","file_reference":7})"),
        line("k", R"({"file_reference":7,"file_reference":")" + kB + R"("})"),
        line("k", R"({"file_reference":")" + kA + R"(","file_reference":")" + kB + R"("})"),
        line("k", R"({"file_reference":"report.txt","reference":")" + kA + R"("})"),
        line("k", "\"" + kA + "\""),
        // The writer's own layout, whose lines the scanner may judge on a
        // quick pass, with each thing that pass must leave to the strict
        // reader.
        line("k", R"({"n":[-0,0.5,-1.5e-400,1E+2,123456789012345678901234567890,18446744073709551616]})"),
        line("k", R"({"n":)" + std::string(400, '9') + "}"),
        line("k", R"({"n":-1e400})"),
        line("k", R"({"a":1,"a":{"b":2}})"),
        line("k", R"({"n":1,"a":2,"n":"last","text":{"n":3}})"),
        line("k", R"({"a":[1,{"file_reference":")" + kA + R"("}],"n":[2]})"),
        line("k", R"({"a":"\udc00"})"),
        line("k", R"({"a":"\ud800\u0041"})"),
        line("k", R"({"\ud800":1})"),
        line("k", "{\"a\":\"\xed\xa0\x80\"}"),
        line("k", "{\"a\":\"\xf4\x90\x80\x80\"}"),
        line("k", "{\"a\":\"\xc0\xaf\"}"),
        line("k", "{\"a\":\"" + std::string(40, 'x') + "\xe2\x82\xac\x7f" + std::string(40, 'y') + "\"}"),
        line("k", "{\"a\":\"tab\tinside\"}"),
        line("k", nested(63)),
        line("k", nested(64)),
        line("k", "1") + "\r",
        line("k", "1") + "}",
        line("k", "1", ""),
        R"({"seq_num":3,"format_version":1,"event_kind":"k","session_id":"s","turn_id":"t\u0031","timestamp":9,"payload":1})",
        "{\"seq_num\":3,\"format_version\":1,\"event_kind\":\"k\",\"session_id\":\"s\",\"turn_id\":\"\xff\",\"timestamp\":9,\"payload\":1}",
        R"({"seq_num":-0,"format_version":1,"event_kind":"k","session_id":"s","timestamp":9,"payload":1})",
        R"({"seq_num":18446744073709551615,"format_version":4294967295,"event_kind":"k","session_id":"s","timestamp":18446744073709551615,"payload":1})",
        R"({"seq_num":18446744073709551616,"format_version":1,"event_kind":"k","session_id":"s","timestamp":9,"payload":1})",
        R"({"seq_num":03,"format_version":1,"event_kind":"k","session_id":"s","timestamp":9,"payload":1})",
        R"({"seq_num":3.0,"format_version":1,"event_kind":"k","session_id":"s","timestamp":9,"payload":1})",
        R"({"seq_num":3,"format_version":1,"event_kind":"k","session_id":"s","timestamp":-9,"payload":1})",
        R"({"seq_num":3,"format_version":1,"event_kind":"k","session_id":"s","timestamp":9e0,"payload":1})",
        R"({"seq_num":3,"format_version":-1,"event_kind":"k","session_id":"s","timestamp":9,"payload":1})",
        R"({"seq_num":3,"format_version":1,"event_kind":"k","session_id":"s\u0073","timestamp":9,"payload":1})",
        R"({"seq_num":3,"format_version":1,"event_kind":"k","session_id":null,"timestamp":9,"payload":1})",
        R"({"seq_num":3,"seq_num":3,"format_version":1,"event_kind":"k","session_id":"s","timestamp":9,"payload":1})",
        R"({"seq_num":3,"format_version":1,"event_kind":"k","session_id":"s","timestamp":9,"payload":1,"seq_num":3})",
        R"({"seq_num":3,"format_version":1,"event_kind":"k","session_id":"s","timestamp":9,"payload":1,"extra":[}])",
        R"({"seq_num":3,"format_version":1,"event_kind":"k","session_id":"s","timestamp":9,"payload":1,"extra":2})",
        R"({"seq_num":3,"format_version":1,"session_id":"s","event_kind":"k","timestamp":9,"payload":1})",
        R"({ "seq_num":3,"format_version":1,"event_kind":"k","session_id":"s","timestamp":9,"payload":1})",
        R"({"seq_num" :3,"format_version":1,"event_kind":"k","session_id":"s","timestamp":9,"payload":1})",
        R"({"seq_num":3,"format_version":1,"event_kind":"k","session_id":"s","timestamp":9,"payload": 1 })",
        "{\"seq_num\":3,\"format_version\":1,\"event_kind\":\"k\xff\",\"session_id\":\"s\",\"timestamp\":9,\"payload\":1}",
        "{\"seq_num\":3,\"format_version\":1,\"event_kind\":\"k\",\"session_id\":\"s\xc3\",\"timestamp\":9,\"payload\":1}",
        line("k", "1").substr(0, 40),
        "",
        " ",
    };
}

// Every case is read by the record reader and by the scanner, wanted and
// not; verdicts, error texts, records and references must all agree.
TEST(EventScanner, JudgesEveryLineAsTheRecordReaderDoes) {
    const std::vector<std::string> lines = judged_lines();
    // One scanner for each kind reads every line, as a journal's lines are
    // read, so what it remembers of one line's kind serves the next.
    EventScanner plain(&wanted, &top_level_only);
    plain.judge_kept_kinds(&kept_kind);
    EventScanner some(&wanted, &top_level_only, &some_member);
    for (const std::string& text : lines) {
        SCOPED_TRACE(text);
        const auto expected = json::parse<records::SessionEvent>(text);
        ReferencedAttachments expected_references;
        if (expected) session::collect_attachment_file_references(expected->payload, expected_references);

        for (const std::string_view kind : {"k", "wanted", "top", "some"}) {
            std::string input = text;
            if (kind != "k") {
                // The same line with the kind wherever "k" stood.
                const std::string quoted = "\"" + std::string(kind) + "\"";
                for (std::size_t at; (at = input.find("\"k\"")) != std::string::npos;) input.replace(at, 3, quoted);
            }
            const auto reference = json::parse<records::SessionEvent>(input);
            EventScanner& scanner = kind == "some" ? some : plain;
            ReferencedAttachments found;
            const auto identity = scanner.read(input, &found);
            ASSERT_EQ(identity.has_value(), reference.has_value()) << kind;
            if (!reference) {
                EXPECT_EQ(identity.error().to_string(), reference.error().to_string()) << kind;
                continue;
            }
            EXPECT_EQ(identity->seq_num, reference->seq_num);
            EXPECT_EQ(identity->format_version, reference->format_version);
            EXPECT_EQ(identity->session_id, reference->session_id);
            // Judged on the kind read, whichever way the line was read.
            EXPECT_EQ(scanner.kind_kept(), &scanner == &plain && kept_kind(reference->event_kind)) << kind;
            EXPECT_EQ(found, expected_references) << kind;
            // A payload that comes before its kind is built: whether it is
            // wanted is not known yet when it is read.
            const bool built = scanner.payload_built();
            const bool before_kind = text.starts_with(R"({"payload")");
            EXPECT_EQ(built, kind != "k" || before_kind) << kind;
            records::SessionEvent want = *reference;
            if (!built) want.payload = json::Value();
            if (kind == "top" && !before_kind) want.payload = top_level_of(want.payload);
            if (kind == "some" && !before_kind) want.payload = top_level_of(want.payload, &some_member);
            EXPECT_EQ(scanner.take_event(), want) << kind;
        }
    }
}

// Pieces a mutation puts into a line: the bytes and spellings where the
// quick pass and the strict reader could part.
constexpr std::string_view kPieces[] = {
    "\"", "\\", "{", "}", "[", "]", ",", ":", " ", "\t", "\r", "0", "-0", "01", "1.5", "1e400", "-1e400",
    "18446744073709551615", "18446744073709551616", "4294967296", "null", "true", "fals", "\\u00e9", "\\ud800",
    "\\udc00", "\\ud83d\\ude00", "\\u0000", "\\x", "\\/", "\\\"", "\xc3\xa9", "\xe2\x82", "\xff", "\xed\xa0\x80",
    "\xf4\x90\x80\x80", "\x01", "\x7f", "\"file_\\u0072eference\":", "\"seq_num\":3,", "\"payload\":{},",
    "\"turn_id\":null,", ",\"a\":1", "[[[[", "]]]]", "{\"n\":1}", "\"text\":",
};

// `text` with one to four random changes: a byte replaced, a piece put in,
// a stretch cut out or repeated, or the rest cut off.
std::string mutated(std::string text, std::mt19937_64& random) {
    const auto below = [&random](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    for (std::size_t changes = 1 + below(4); changes > 0; --changes) {
        const std::size_t at = below(text.size() + 1);
        switch (below(6)) {
            case 0:
                if (at < text.size()) text[at] = static_cast<char>(below(256));
                break;
            case 1:
            case 2: text.insert(at, kPieces[below(std::size(kPieces))]); break;
            case 3:
                if (at < text.size()) text.erase(at, 1 + below(8));
                break;
            case 4:
                if (at < text.size()) text.insert(at, text.substr(at, 1 + below(24)));
                break;
            default: text.resize(at);
        }
    }
    return text;
}

// Lines of the journal text start-up reads most, each fault the quick pass
// may meet is a small change away from: the table above changed at random,
// with a fixed seed. Verdicts, error texts, ids and names must agree; a
// payload built is the record's, or its top level where the kind asks.
TEST(EventScanner, JudgesChangedLinesAsTheRecordReaderDoes) {
    std::vector<std::string> seeds = judged_lines();
    for (const std::string_view payload :
         {R"({"call_id":"call_0","duration_ms":3,"exit_code":null,"is_error":false,"tool_name":"read_file"})",
          R"({"observations":[{"call_id":"c","content":{"content":"line 1\nline 2\n","path":"a.txt","total_lines":2},"content_hash":"ab12","is_error":false,"tool_name":"read_file"}],"assistant_calls":[{"arguments":"{\"path\":\"a.txt\"}","id":"c","name":"read_file"}]})",
          R"({"request":{"attachments":[{"file_reference":"0f8fad5b-d9cb-469f-a165-70867728950e.pdf","id":"x"}],"text":"hi"}})"}) {
        seeds.push_back(line("k", payload));
        seeds.push_back(line("top", payload));
    }
    EventScanner plain(&wanted, &top_level_only);
    EventScanner some(&wanted, &top_level_only, &some_member);
    std::mt19937_64 random(20261216);
    for (int round = 0; round < 20'000 && !HasFailure(); ++round) {
        const std::string& seed = seeds[random() % seeds.size()];
        const std::string text = mutated(seed, random);
        SCOPED_TRACE(::testing::PrintToString(text));
        const auto reference = json::parse<records::SessionEvent>(text);
        ReferencedAttachments expected_references;
        if (reference) session::collect_attachment_file_references(reference->payload, expected_references);
        EventScanner& scanner = random() % 2 == 0 ? plain : some;
        ReferencedAttachments found;
        const auto identity = scanner.read(text, &found);
        ASSERT_EQ(identity.has_value(), reference.has_value());
        if (!reference) {
            EXPECT_EQ(identity.error().to_string(), reference.error().to_string());
            continue;
        }
        EXPECT_EQ(identity->seq_num, reference->seq_num);
        EXPECT_EQ(identity->format_version, reference->format_version);
        EXPECT_EQ(identity->session_id, reference->session_id);
        EXPECT_EQ(found, expected_references);
        const bool built = scanner.payload_built();
        records::SessionEvent event = scanner.take_event();
        EXPECT_EQ(event.event_kind, reference->event_kind);
        EXPECT_EQ(event.turn_id, reference->turn_id);
        if (!built) {
            EXPECT_TRUE(event.payload.is_null());
            EXPECT_FALSE(wanted(reference->event_kind));
        } else if (!(event.payload == reference->payload)) {
            EXPECT_TRUE(top_level_only(reference->event_kind));
            EXPECT_EQ(event.payload, top_level_of(reference->payload, &scanner == &some ? &some_member : nullptr));
        }
    }
}

TEST(EventScanner, KeepsNothingOfOneLineInTheNext) {
    EventScanner scanner(&wanted);
    ReferencedAttachments found;
    ASSERT_TRUE(scanner.read(line("wanted", R"({"file_reference":")" + kA + R"("})"), &found));
    ASSERT_TRUE(scanner.read(line("k", "[1]", std::nullopt), &found));
    EXPECT_FALSE(scanner.payload_built());
    records::SessionEvent event = scanner.take_event();
    EXPECT_EQ(event.event_kind, "k");
    EXPECT_EQ(event.turn_id, std::nullopt);
    EXPECT_TRUE(event.payload.is_null());
    EXPECT_EQ(found, (ReferencedAttachments{kA}));
    // Without a set to add to, names are not looked for at all.
    ASSERT_TRUE(scanner.read(line("k", R"({"file_reference":")" + kB + R"("})"), nullptr));
    EXPECT_EQ(found, (ReferencedAttachments{kA}));
}

// Each line's kind and ids are its own, also after a line whose ids are
// alike: of the same length, differing in one byte.
TEST(EventScanner, TakesEachLinesOwnKindAndIds) {
    EventScanner scanner(&wanted);
    const auto with = [](std::string_view kind, std::string_view session, std::string_view turn) {
        return test_support::journal_line(
            {.seq_num = 3, .event_kind = kind, .session_id = session, .turn_id = turn, .timestamp = 9, .payload = "1"});
    };
    struct Case {
        std::string kind, session, turn;
    };
    const std::string long_id(40, 'i');
    for (const Case& c : std::vector<Case>{{"ka", "s1", "t1"},
                                           {"ka", "s1", "t1"},
                                           {"kb", "s2", "t2"},
                                           {"kb", "s2", "t1"},
                                           {"ka", "s1", "t1x"},
                                           {"ka", long_id, long_id},
                                           {"ka", long_id.substr(0, 39) + "j", "j" + long_id.substr(1)},
                                           {"ka", "s1", "t1"}}) {
        SCOPED_TRACE(c.kind + " " + c.session + " " + c.turn);
        const auto identity = scanner.read(with(c.kind, c.session, c.turn), nullptr);
        ASSERT_TRUE(identity);
        EXPECT_EQ(identity->session_id, c.session);
        EXPECT_EQ(scanner.kind(), c.kind);
        ASSERT_NE(scanner.head().turn_id, nullptr);
        EXPECT_EQ(*scanner.head().turn_id, c.turn);
    }
}

// A journal of many kinds gets each line's payload by its own kind, however
// many kinds came before it, and however alike their names (of one length,
// the same up to their last bytes).
TEST(EventScanner, JudgesEachLineByItsOwnKindAmongMany) {
    EventScanner scanner(&wanted, &top_level_only);
    scanner.judge_kept_kinds(&kept_kind);
    for (int round = 0; round < 3; ++round) {
        for (int n = 0; n < 100; ++n) {
            const std::string kind = n % 10 == 3 ? "wanted" : n % 10 == 7 ? "top" : "kind-of-" + std::to_string(n);
            SCOPED_TRACE(kind);
            ASSERT_TRUE(scanner.read(line(kind, R"({"a":{"b":1}})"), nullptr));
            EXPECT_EQ(scanner.payload_built(), wanted(kind));
            EXPECT_EQ(scanner.kind_kept(), kept_kind(kind));
            const json::Value payload = scanner.take_event().payload;
            const std::string_view want =
                !wanted(kind) ? "null" : top_level_only(kind) ? R"({"a":null})" : R"({"a":{"b":1}})";
            EXPECT_EQ(payload, *json::parse_value(want));
        }
    }
}

// A payload's members are kept by their own keys, however many keys came
// before and however alike (of one length, the same up to their last bytes).
TEST(EventScanner, KeepsEachMemberByItsOwnKeyAmongMany) {
    session::PayloadMembers members;
    EventScanner scanner(&wanted, &top_level_only, &some_member);
    scanner.keep_top_level_in(&members);
    for (int round = 0; round < 3; ++round) {
        for (int n = 0; n < 100; ++n) {
            const std::string key = "member-of-" + std::to_string(n);
            SCOPED_TRACE(key);
            ASSERT_TRUE(scanner.read(line("some", R"({")" + key + R"(":"v","n":1})"), nullptr));
            ASSERT_TRUE(scanner.members_read());
            EXPECT_EQ(members.find(key) != nullptr, some_member(key));
            ASSERT_NE(members.find("n"), nullptr);
            EXPECT_EQ(*members.find("n"), json::Value(std::uint64_t{1}));
        }
        // Short keys, of every length below eight bytes, alike but for one byte.
        for (const std::string key : {"t", "n", "m", "te", "tex", "text", "texu", "uext", "textx", "texts", "xtext",
                                      "text_1", "text_2", "text_a1", "text_b1"}) {
            SCOPED_TRACE(key);
            ASSERT_TRUE(scanner.read(line("some", R"({")" + key + R"(":"v","n":1})"), nullptr));
            EXPECT_EQ(members.find(key) != nullptr, some_member(key));
        }
    }
}

// A kind seen in a line's first bytes is the kind the record reader reads
// from the whole line, whenever it reads one; a line written otherwise than
// the store writes it shows no kind and is left to the reader.
TEST(WrittenEventKind, IsTheKindTheReaderReads) {
    struct Case {
        std::string line;
        std::optional<std::string_view> kind;
    };
    const std::vector<Case> cases = {
        {line("turn_started", "{}"), "turn_started"},
        {line("", "{}"), ""},
        {line("k", "{\"event_kind\":\"other\"}"), "k"},
        {R"({"seq_num":0,"format_version":0,"event_kind":"k","session_id":"s","timestamp":9,"payload":1})", "k"},
        // Damaged after the kind: the kind is seen, the reader refuses the line.
        {R"({"seq_num":3,"format_version":1,"event_kind":"k",)", "k"},
        {R"({"seq_num":3,"format_version":1,"event_kind":"k)", std::nullopt},
        {R"({"seq_num":3,"format_version":1,"event_kind":"k\u0041","session_id":"s","timestamp":9,"payload":1})",
         std::nullopt},
        {R"({"seq_num":3,"format_version":1,"event_kind":"k\"","session_id":"s","timestamp":9,"payload":1})",
         std::nullopt},
        {R"({"seq_num":03,"format_version":1,"event_kind":"k","session_id":"s","timestamp":9,"payload":1})",
         std::nullopt},
        {R"({"seq_num":3.0,"format_version":1,"event_kind":"k","session_id":"s","timestamp":9,"payload":1})",
         std::nullopt},
        {R"({"seq_num":-3,"format_version":1,"event_kind":"k","session_id":"s","timestamp":9,"payload":1})",
         std::nullopt},
        {R"( {"seq_num":3,"format_version":1,"event_kind":"k","session_id":"s","timestamp":9,"payload":1})",
         std::nullopt},
        {R"({"seq_num": 3,"format_version":1,"event_kind":"k","session_id":"s","timestamp":9,"payload":1})",
         std::nullopt},
        {R"({"format_version":1,"seq_num":3,"event_kind":"k","session_id":"s","timestamp":9,"payload":1})",
         std::nullopt},
        {R"({"seq_num":3,"format_version":1,"payload":1,"event_kind":"k","session_id":"s","timestamp":9})",
         std::nullopt},
        {"[3,1,\"k\",\"s\",null,9,1]", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::optional<std::string_view> seen = session::written_event_kind(c.line);
        EXPECT_EQ(seen, c.kind);
        auto read = json::parse<records::SessionEvent>(c.line);
        if (seen && read) {
            EXPECT_EQ(read->event_kind, *seen);
        }
    }
}

// The same of a line's turn id: the one the record reader reads, whenever
// it reads the line; none when the record has none; and nothing known from
// a line whose first bytes are written otherwise.
TEST(WrittenEventKind, TheTurnIdIsTheOneTheReaderReads) {
    struct Case {
        std::string line;
        bool known;
        std::optional<std::string_view> turn_id;
    };
    const std::string head = R"({"seq_num":3,"format_version":1,"event_kind":"k","session_id":"s",)";
    const std::vector<Case> cases = {
        {head + R"("turn_id":"t","timestamp":9,"payload":1})", true, "t"},
        {head + R"("timestamp":9,"payload":1})", true, std::nullopt},
        {head + R"("turn_id":"","timestamp":9,"payload":1})", true, ""},
        // Damaged after the header: known, and the reader refuses the line.
        {head + R"("turn_id":"t","timestamp":9,"payload":)", true, "t"},
        {head + R"("turn_id":"t\u0041","timestamp":9,"payload":1})", false, std::nullopt},
        {head + R"("turn_id":null,"timestamp":9,"payload":1})", false, std::nullopt},
        {head + R"("payload":1,"turn_id":"t","timestamp":9})", false, std::nullopt},
        {head + R"("turn_id":"t","payload":1,"timestamp":9})", false, std::nullopt},
        {R"({"seq_num":3,"format_version":1,"event_kind":"k","turn_id":"t","session_id":"s","timestamp":9,"payload":1})",
         false, std::nullopt},
        {R"({"seq_num":3,"format_version":1,"event_kind":"k","session_id":"s"","turn_id":"t","timestamp":9,"payload":1})",
         false, std::nullopt},
        {"not json", false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::optional<session::WrittenHeader> seen = session::written_event_header(c.line);
        ASSERT_EQ(seen.has_value(), c.known);
        if (!seen) continue;
        EXPECT_EQ(seen->kind, "k");
        EXPECT_EQ(seen->turn_id, c.turn_id);
        if (auto read = json::parse<records::SessionEvent>(c.line)) {
            EXPECT_EQ(read->turn_id, c.turn_id);
        }
    }
}

}  // namespace
