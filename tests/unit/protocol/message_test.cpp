// Reading and writing the protocol envelope: how a line is classified as a
// request, response or notification, the exact refusal texts and positions,
// and the byte-exact written forms.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "json/json.hpp"
#include "protocol/error_codes.hpp"
#include "protocol/message.hpp"
#include "support/json_fixtures.hpp"

namespace {

using protocol::ProtocolError;
using protocol::ProtocolEvent;
using protocol::ProtocolMessage;
using protocol::ProtocolRequest;
using protocol::ProtocolResponse;

using test_support::parse_json;

// ------------------------------------------------------------ classification

struct Classified {
    std::string line;
    // The variant holds the kind as well as the contents, so comparing it checks the
    // classification and the fields in one step.
    protocol::MessagePayload expected;
};

class ProtocolClassification : public ::testing::TestWithParam<Classified> {};

// Parsing must succeed before the payload is looked at; on failure the refusal text is printed,
// which tells more than the row does. The rows carry version 0.1 throughout, hence the fixed
// comparison.
TEST_P(ProtocolClassification, ReadsAsExpectedKind) {
    const auto& row = GetParam();
    auto parsed = protocol::parse_protocol_message(row.line);
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    EXPECT_EQ(parsed->version, "0.1");
    EXPECT_EQ(parsed->payload, row.expected);
}

// The rows show which kind wins: a string id with a string method gives a request, failing that a
// string id can still give a response, and failing that a string event gives a notification. So id
// "a" with event "e" is a response holding neither result nor error, while id 5 with an event is a
// notification. What spoils one kind does not end the reading; it passes the line on to the next
// kind.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ProtocolClassification,
    ::testing::Values(
        // params absent reads as null
        Classified{R"({"version":"0.1","id":"a","method":"m"})", ProtocolRequest{"a", "m", json::Value()}},
        // version may come last
        Classified{R"({"id":"a","method":"m","version":"0.1"})", ProtocolRequest{"a", "m", json::Value()}},
        // the key is compared after its escapes are resolved
        Classified{R"({"vers\u0069on":"0.1","id":"a","method":"m"})", ProtocolRequest{"a", "m", json::Value()}},
        // a usable request wins whatever else the object holds
        Classified{R"({"version":"0.1","id":"a","method":"m","result":1,"event":"e","x":[1]})",
                   ProtocolRequest{"a", "m", json::Value()}},
        Classified{R"({"version":"0.1","id":"a","method":"m","params":[1,"two",null]})",
                   ProtocolRequest{"a", "m", parse_json(R"([1,"two",null])")}},
        // nested objects come back in generic form: sorted, last repeat wins
        Classified{R"({"version":"0.1","id":"a","method":"m","params":{"b":1,"a":{"y":1,"x":2},"b":3}})",
                   ProtocolRequest{"a", "m", parse_json(R"({"a":{"x":2,"y":1},"b":3})")}},
        // a method that is not a string leaves a response
        Classified{R"({"version":"0.1","id":"7","method":5})", ProtocolResponse{"7", std::nullopt, std::nullopt}},
        // a repeated params spoils the request, not the response
        Classified{R"({"version":"0.1","id":"a","method":"m","params":1,"params":2})",
                   ProtocolResponse{"a", std::nullopt, std::nullopt}},
        Classified{R"({"version":"0.1","id":"a","event":"e"})", ProtocolResponse{"a", std::nullopt, std::nullopt}},
        Classified{R"({"version":"0.1","id":"a","result":null})", ProtocolResponse{"a", std::nullopt, std::nullopt}},
        Classified{R"({"version":"0.1","id":"a","result":{"z":1,"k":[]}})",
                   ProtocolResponse{"a", parse_json(R"({"k":[],"z":1})"), std::nullopt}},
        Classified{R"({"version":"0.1","id":"a","error":{"message":"m","code":-32600,"data":{"b":1,"a":2}}})",
                   ProtocolResponse{"a", std::nullopt, ProtocolError{-32600, "m", parse_json(R"({"a":2,"b":1})")}}},
        Classified{R"({"version":"0.1","id":"a","error":{"code":1,"message":"m","data":null}})",
                   ProtocolResponse{"a", std::nullopt, ProtocolError{1, "m", std::nullopt}}},
        // notifications: data absent reads as null; a non-string id is skipped
        Classified{R"({"version":"0.1","event":"e"})", ProtocolEvent{"e", json::Value()}},
        Classified{R"({"version":"0.1","id":5,"event":"turn/completed","data":{"k":true}})",
                   ProtocolEvent{"turn/completed", parse_json(R"({"k":true})")}}));

struct Refused {
    std::string line;
    std::string error;  // the shown text, position included
};

class ProtocolRefusal : public ::testing::TestWithParam<Refused> {};

// Text and position are compared as one string, so a change of wording and a change of the counted
// column fail alike.
TEST_P(ProtocolRefusal, ReportsTextAndPosition) {
    const auto& row = GetParam();
    auto parsed = protocol::parse_protocol_message(row.line);
    ASSERT_FALSE(parsed) << row.line;
    EXPECT_EQ(parsed.error().to_string(), row.error);
}

// Shared by the rows in which the version reads but no kind fits. The text does not say which
// member was at fault, so the rows can differ in their cause and still expect the same words.
constexpr std::string_view kUntagged = "data did not match any variant of untagged enum MessagePayload";

// Works for a line that ends with the object's closing brace, where the length equals the column
// of that brace: {"version":"0.1"} is 17 characters, so column 17. The last row has text after the
// object and therefore spells the column out.
std::string at_end(std::string_view line) {
    return std::string(kUntagged) + " at line 1 column " + std::to_string(line.size());
}

// Columns count from 1. A wrong scalar is reported at its own last character: 0.1 as the version
// ends at column 14. A wrong container is reported before its opening bracket is counted, so {} as
// the version gives 11 and [] as the whole line gives 0. A repeated version is reported at the end
// of the second key, column 26. Among the error rows, 2147483648 is one more than a signed 32-bit
// integer can hold.
INSTANTIATE_TEST_SUITE_P(
    Texts, ProtocolRefusal,
    ::testing::Values(
        // not JSON at all
        Refused{"not json", "expected ident at line 1 column 2"},
        Refused{"hello", "expected value at line 1 column 1"},
        Refused{R"({"version":"0.1","id":"a","method":"m")", "EOF while parsing an object at line 1 column 38"},
        Refused{R"({"version":"0.1","id":"a","method":"m","params":{"a":1,}})", "trailing comma at line 1 column 56"},
        Refused{R"({"version":"0.1","id":"a","method":"m"} x)", "trailing characters at line 1 column 41"},
        // the wrong kind of value for the envelope
        Refused{"[]", "invalid type: sequence, expected struct ProtocolMessage at line 1 column 0"},
        Refused{R"("x")", "invalid type: string \"x\", expected struct ProtocolMessage at line 1 column 3"},
        Refused{"null", "invalid type: null, expected struct ProtocolMessage at line 1 column 4"},
        Refused{"7", "invalid type: integer `7`, expected struct ProtocolMessage at line 1 column 1"},
        Refused{"true", "invalid type: boolean `true`, expected struct ProtocolMessage at line 1 column 4"},
        // version: wrong kind, repeated, missing
        Refused{R"({"version":0.1,"id":"a","method":"m"})",
                "invalid type: floating point `0.1`, expected a string at line 1 column 14"},
        Refused{R"({"version":1,"id":"a","method":"m"})",
                "invalid type: integer `1`, expected a string at line 1 column 12"},
        Refused{R"({"version":{},"id":"a","method":"m"})", "invalid type: map, expected a string at line 1 column 11"},
        Refused{R"({"version":"0.1","version":"0.1","id":"a","method":"m"})",
                "duplicate field `version` at line 1 column 26"},
        Refused{R"({"id":"a","method":"m"})", "missing field `version` at line 1 column 23"},
        // missing version is reported even when no kind would fit either
        Refused{R"({})", "missing field `version` at line 1 column 2"},
        // no kind fits: reported at the object's last character
        Refused{R"({"version":"0.1"})", at_end(R"({"version":"0.1"})")},
        Refused{R"({"version":"0.1","id":7,"method":"m"})", at_end(R"({"version":"0.1","id":7,"method":"m"})")},
        Refused{R"({"version":"0.1","id":"a","id":"b","method":"m"})",
                at_end(R"({"version":"0.1","id":"a","id":"b","method":"m"})")},
        Refused{R"({"version":"0.1","id":"a","error":{"code":"x","message":"m"}})",
                at_end(R"({"version":"0.1","id":"a","error":{"code":"x","message":"m"}})")},
        Refused{R"({"version":"0.1","id":"a","error":{"code":2147483648,"message":"m"}})",
                at_end(R"({"version":"0.1","id":"a","error":{"code":2147483648,"message":"m"}})")},
        Refused{R"({"version":"0.1","id":"a","error":{"code":1,"message":"m","code":2}})",
                at_end(R"({"version":"0.1","id":"a","error":{"code":1,"message":"m","code":2}})")},
        Refused{R"({"version":"0.1","event":"a","event":"b"})", at_end(R"({"version":"0.1","event":"a","event":"b"})")},
        Refused{R"({"version":"0.1","event":null})", at_end(R"({"version":"0.1","event":null})")},
        // classification happens before trailing characters are looked at
        Refused{R"({"version":"0.1"} x)", std::string(kUntagged) + " at line 1 column 17"}));

// The envelope object takes one level of the nesting budget of 128, so a
// request's params may nest 126 containers and the 127th is refused.
TEST(ProtocolNesting, EnvelopeCountsTowardTheBudget) {
    // The prefix is 48 characters long, so bracket number n of the params stands at column 48 + n.
    const std::string prefix = R"({"version":"0.1","id":"a","method":"m","params":)";
    // The brackets are balanced and the object is closed, so depth is the one thing that can be
    // wrong with the line.
    const auto line_with = [&](int depth) {
        return prefix + std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']') +
               "}";
    };
    // One envelope object and 126 arrays make 127 open containers, the deepest nesting that is
    // still read.
    auto fits = protocol::parse_protocol_message(line_with(126));
    ASSERT_TRUE(fits) << fits.error().to_string();
    EXPECT_TRUE(std::holds_alternative<ProtocolRequest>(fits->payload));

    auto refused = protocol::parse_protocol_message(line_with(127));
    ASSERT_FALSE(refused);
    // The position is that of the bracket that goes too deep: 48 + 127 = column 175.
    EXPECT_EQ(refused.error().to_string(),
              "recursion limit exceeded at line 1 column " + std::to_string(prefix.size() + 127));
}

// Ids are never interpreted: the text comes back exactly as sent.
TEST(ProtocolIds, StringIdsAreKeptAsTheyAre) {
    // A text of digits stays a string. Turning it into a number would lose the difference between
    // "7" and 7, and the refusal rows show that the second is no usable id.
    auto parsed = protocol::parse_protocol_message(R"({"version":"0.1","id":"7","method":"m"})");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(std::get<ProtocolRequest>(parsed->payload).id, "7");

    parsed = protocol::parse_protocol_message(R"({"version":"0.1","id":" a\"b\u00e9 ","method":"m"})");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(std::get<ProtocolRequest>(parsed->payload).id, " a\"b\xC3\xA9 ");
}

// The version is kept as it was sent; the gate, not the reader, judges it.
TEST(ProtocolVersion, AnyStringIsRead) {
    // The loop variable is a std::string, not the literal's pointer, so that + can join it to the
    // raw literals below. "0.10" and " 0.1" are near misses of 0.1 that must not be tidied into
    // it.
    for (const std::string version : {"0.2", "0.10", " 0.1", ""}) {
        auto parsed = protocol::parse_protocol_message(R"({"version":")" + version + R"(","id":"a","method":"m"})");
        ASSERT_TRUE(parsed) << version;
        EXPECT_EQ(parsed->version, version);
    }
}

// ------------------------------------------------------------ written forms

struct Written {
    ProtocolMessage message;
    std::string text;
};

class ProtocolWriting : public ::testing::TestWithParam<Written> {};

// The comparison is byte for byte, so member order, spacing and number form are all part of what
// is fixed here.
TEST_P(ProtocolWriting, IsCompactWithVersionFirst) { EXPECT_EQ(GetParam().message.serialize(), GetParam().text); }

// Envelope members have a fixed order, but inside a value the keys are sorted:
// {"z":1,"a":[true,null]} is written with a first. Absent and null differ on writing: an error
// without data has no data member, while a notification's null data and a request's null params
// are written out as null.
INSTANTIATE_TEST_SUITE_P(
    Forms, ProtocolWriting,
    ::testing::Values(
        Written{protocol::make_protocol_response("a", parse_json(R"({"z":1,"a":[true,null]})"), std::nullopt),
                R"({"version":"0.1","id":"a","result":{"a":[true,null],"z":1}})"},
        // a null result is still a result
        Written{protocol::make_protocol_response("a", json::Value(), std::nullopt),
                R"({"version":"0.1","id":"a","result":null})"},
        Written{protocol::make_protocol_response("a", std::nullopt, ProtocolError{-32601, "Method not found: x", {}}),
                R"({"version":"0.1","id":"a","error":{"code":-32601,"message":"Method not found: x"}})"},
        Written{protocol::make_protocol_response("a", std::nullopt, ProtocolError{-32009, "m", parse_json(R"({"reason":"r"})")}),
                R"({"version":"0.1","id":"a","error":{"code":-32009,"message":"m","data":{"reason":"r"}}})"},
        Written{protocol::make_notification("queue/updated", json::Value()),
                R"({"version":"0.1","event":"queue/updated","data":null})"},
        Written{protocol::make_notification("e", parse_json(R"({"n":1.5e-7,"m":-3})")),
                R"({"version":"0.1","event":"e","data":{"m":-3,"n":1.5e-7}})"},
        Written{ProtocolMessage{"0.1", ProtocolRequest{"queue-dispatch-q", "turn/start", json::Value()}},
                R"({"version":"0.1","id":"queue-dispatch-q","method":"turn/start","params":null})"},
        Written{protocol::make_protocol_response("line\n\"quoted\"", json::Value(true), std::nullopt),
                R"({"version":"0.1","id":"line\n\"quoted\"","result":true})"}));

// A plain TEST can share the suite name because the parameterised runs are registered under the
// prefixed name Forms/ProtocolWriting.
TEST(ProtocolWriting, ResponsesAndNotificationsReadBackUnchanged) {
    // A response with a null result would not fit in this list: it is written as "result":null,
    // and that reads back as no result. The chunk holds a control character and a non-ASCII one,
    // so writing and reading have to agree on both.
    const ProtocolMessage messages[] = {
        protocol::make_protocol_response("r1", parse_json(R"({"a":{"b":[1,2.5,"x"]}})"), std::nullopt),
        protocol::make_protocol_response("r2", std::nullopt,
                                         ProtocolError{protocol::error_code::kQueueConflict, "m", json::Value("d")}),
        protocol::make_notification("tool/output", parse_json(R"({"chunk":"\u0001\u00ff"})")),
        ProtocolMessage{"0.1", ProtocolRequest{"q", "turn/start", parse_json(R"({"_queue_dispatch":true})")}},
    };
    for (const auto& message : messages) {
        auto back = protocol::parse_protocol_message(message.serialize());
        ASSERT_TRUE(back) << message.serialize();
        EXPECT_EQ(*back, message);
    }
}

}  // namespace
