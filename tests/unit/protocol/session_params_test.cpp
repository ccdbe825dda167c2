// Reading the parameters of the session, queue, steering and answer
// requests: object and array forms, which fault is reported first, the
// exact refusal texts each method answers with, and the "turn/cancel"
// target.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "protocol/params.hpp"
#include "protocol/session_params.hpp"

namespace {

using namespace protocol;

// One row: params as JSON text, and either "ok" (the record read equals the
// expected one) or the method's whole refusal text.
struct Case {
    // Label shown with the JSON text in the failure trace; it has no part in deciding whether the
    // row passes.
    std::string what;
    // Kept as text until run() reaches the row, so a row holding broken JSON is reported as a
    // parse failure and cannot pass for a refusal by the reader.
    std::string params;
    // Hides the record type. accepts() and refuses() each close over their own P and leave only a
    // function from a JSON value to a string, which lets rows for different records share one
    // vector.
    std::function<std::string(const json::Value&)> read;
    // Compared whole with the string that read returns, so a refusal has to match to the last
    // character.
    std::string expected;
};

// P is deduced from want, so a row names its record simply by giving the expected value. P has to
// be copyable, since std::function only holds copyable closures, and it needs == as well as a form
// that write_compact can print.
template <class P>
Case accepts(std::string what, std::string params, P want) {
    auto read = [want = std::move(want)](const json::Value& v) -> std::string {
        // read_params gives either the record or the finished refusal text, so an unexpected
        // refusal can be returned as it stands and shows up in the failure next to the expected
        // "ok".
        auto got = read_params<P>(v);
        if (!got) return got.error();
        if (*got == want) return "ok";
        // A wrong record is returned as JSON text, so the failure message shows which member
        // differs and not merely that two structs were unequal.
        return "read another record: " + json::write_compact(*got);
    };
    return Case{std::move(what), std::move(params), std::move(read), "ok"};
}

// `reader_text` is what the reader says; the row expects it inside the
// method's refusal (whose exact wording ProtocolParamsSessionQueueRefusal pins down).
template <class P>
Case refuses(std::string what, std::string params, std::string_view reader_text) {
    // No argument carries P here, so callers must name it, as in refuses<P>(...). The closure
    // captures nothing because the expected text travels in the row itself.
    auto read = [](const json::Value& v) -> std::string {
        auto got = read_params<P>(v);
        // A record was read where a refusal was due. Returning it with this prefix cannot match
        // the refusal text, so the row fails and also shows what was read.
        if (got) return "read: " + json::write_compact(*got);
        return got.error();
    };
    // Wraps the reader's words in the method's message. For QueueListParams, "invalid length 2,
    // expected fewer elements in array" becomes "Invalid queue list params: invalid length 2,
    // expected fewer elements in array".
    return Case{std::move(what), std::move(params), std::move(read), fill_message(ParamsInfo<P>::invalid, reader_text)};
}

// Returns void because the fatal ASSERT macros need that. A row whose JSON does not parse
// therefore leaves this function and skips the rows after it, while a row that merely gives the
// wrong answer lets the loop go on.
void run(const std::vector<Case>& rows) {
    for (const Case& row : rows) {
        // The trace lives for one turn of the loop, so a failure carries the label and JSON of its
        // own row only.
        SCOPED_TRACE(row.what + ": " + row.params);
        auto params = json::parse_value(row.params);
        // params.error() sits in the streamed message, which is evaluated only when the assertion
        // fails. That matters because a successful parse has no error to ask for.
        ASSERT_TRUE(params) << params.error().to_string();
        EXPECT_EQ(row.read(*params), row.expected);
    }
}

// ------------------------------------------------------------ refusal texts

template <class P>
std::string null_refusal() {
    // A default-built Value is JSON null, as the "invalid type: null" in the expected texts
    // confirms.
    auto got = read_params<P>(json::Value());
    // If some record did accept null, the word "read" would come back and match none of the
    // expected texts.
    return got ? std::string("read") : got.error();
}

// Params absent from the request are null, which no record accepts: this
// pins down every method's message word for word.
TEST(ProtocolParamsSessionQueueRefusal, EveryMethodNamesItsOwnMessageForNullParams) {
    // The got column is filled while the array is being built, so all the reads are done before
    // the first comparison. It owns its string, whereas want only views a literal. A new method
    // needs a row of its own here, because refuses() builds its expectation from ParamsInfo and so
    // would follow a changed prefix without complaint.
    const struct {
        std::string got;
        std::string_view want;
    } rows[] = {
        {null_refusal<SessionCreateParams>(),
         "Invalid session create params: invalid type: null, expected struct SessionCreateParams"},
        {null_refusal<SessionOpenParams>(),
         "Invalid session open params: invalid type: null, expected struct SessionOpenParams"},
        {null_refusal<SessionRenameParams>(),
         "Invalid session rename params: invalid type: null, expected struct SessionRenameParams"},
        {null_refusal<SessionDeleteParams>(),
         "Invalid session delete params: invalid type: null, expected struct SessionDeleteParams"},
        {null_refusal<SessionContextBudgetParams>(),
         "Invalid session context budget params: invalid type: null, expected struct SessionContextBudgetParams"},
        {null_refusal<SessionCompactParams>(),
         "Invalid session compact params: invalid type: null, expected struct SessionCompactParams"},
        {null_refusal<QueueListParams>(),
         "Invalid queue list params: invalid type: null, expected struct QueueListParams"},
        {null_refusal<QueueEditParams>(),
         "Invalid queue edit params: invalid type: null, expected struct QueueEditParams"},
        {null_refusal<QueueReorderParams>(),
         "Invalid queue reorder params: invalid type: null, expected struct QueueReorderParams"},
        {null_refusal<QueueRemoveParams>(),
         "Invalid queue remove params: invalid type: null, expected struct QueueRemoveParams"},
        {null_refusal<QueueRetryParams>(),
         "Invalid queue retry params: invalid type: null, expected struct QueueRetryParams"},
        {null_refusal<QueueSteerParams>(),
         "Invalid queue steer params: invalid type: null, expected struct QueueSteerParams"},
        {null_refusal<TurnSteerParams>(),
         "Invalid steering params: invalid type: null, expected struct TurnSteerParams"},
        {null_refusal<ApprovalRespondParams>(),
         "Invalid approval respond params: invalid type: null, expected struct ApprovalRespondParams"},
        {null_refusal<UserInputRespondParams>(),
         "Invalid user input response: invalid type: null, expected struct UserInputRespondParams"},
    };
    // No trace is needed: each text already names its method and struct, so a failure identifies
    // the row.
    for (const auto& row : rows) EXPECT_EQ(row.got, row.want);
}

// The request keeps its params: reading works on a copy.
TEST(ProtocolParamsSessionQueueRefusal, ReadingLeavesTheRequestParamsIntact) {
    // Both members are strings on purpose: a reader that moved strings out of its argument would
    // leave these two changed, and the comparison at the end would show it.
    auto params = json::parse_value(R"({"session_id":"s","new_title":"t"})");
    ASSERT_TRUE(params);
    const json::Value before = *params;
    // The read has to succeed, otherwise the comparison below might pass merely because the reader
    // gave up before touching the members.
    ASSERT_TRUE(read_params<SessionRenameParams>(*params));
    EXPECT_EQ(*params, before);
}

// ------------------------------------------------------------ sessions

// Open, delete and compact share one shape: a single required session id.
template <class P>
void add_session_id_only(std::vector<Case>& rows, const std::string& name) {
    // The name serves twice, as the row label and as the struct name inside the expected texts, so
    // it must be spelled exactly like P. A different spelling would fail the rows that end in
    // "expected struct ...".
    rows.push_back(accepts(name + " by key", R"({"session_id":"s"})", P{"s"}));
    rows.push_back(accepts(name + " by position", R"(["s"])", P{"s"}));
    // Reading checks the type of the id, not its content, so an empty string is a valid value at
    // this level.
    rows.push_back(accepts(name + " empty id is the dispatcher's to judge", R"({"session_id":""})", P{""}));
    // "Session_id" holds a number on purpose. If keys were matched without regard to case, it
    // would be taken for the id and refused as an integer, so reading "s" proves that it was
    // skipped.
    rows.push_back(accepts(name + " unknown keys skipped, keys are case-sensitive",
                           R"({"Session_id":1,"extra":[{}],"session_id":"s"})", P{"s"}));
    // The object form reports an absent member by its key, while the array form below can only
    // report how far it got.
    rows.push_back(refuses<P>(name + " empty object", "{}", "missing field `session_id`"));
    rows.push_back(
        refuses<P>(name + " empty array", "[]", "invalid length 0, expected struct " + name + " with 1 element"));
    // For an array that is too long, the text gives the full length that was sent, here 2, and
    // does not name a struct.
    rows.push_back(
        refuses<P>(name + " too many elements", R"(["s","t"])", "invalid length 2, expected fewer elements in array"));
    // A key that is present with null counts as given with the wrong type, which is why this is
    // not a missing field.
    rows.push_back(refuses<P>(name + " null id", R"({"session_id":null})", "invalid type: null, expected a string"));
    // The raw literal includes the inner quotes, so the params are the JSON string "s" and not a
    // bare word that would fail to parse.
    rows.push_back(refuses<P>(name + " bare string", R"("s")", "invalid type: string \"s\", expected struct " + name));
}

// Three records share one set of rows, and each call must pair the type with its own name in
// quotes, since nothing in the language ties the two together.
TEST(ProtocolParamsSession, SingleSessionIdRecords) {
    std::vector<Case> rows;
    add_session_id_only<SessionOpenParams>(rows, "SessionOpenParams");
    add_session_id_only<SessionDeleteParams>(rows, "SessionDeleteParams");
    add_session_id_only<SessionCompactParams>(rows, "SessionCompactParams");
    run(rows);
}

// Absence depends on the form here. In an object the member may be left out, but in an array its
// place must be filled: [null] reads as no message, while [] is refused with length 0. Compare
// QueueListParams, whose single defaulted field lets [] through.
TEST(ProtocolParamsSession, CreateWithItsTitleAlias) {
    using P = SessionCreateParams;
    // A duplicate is judged by presence, not by value. With {"initial_user_msg":null,"title":"b"}
    // the members are read in key order, so the primary key is marked as given although it is
    // null, and title then hits the filled field. The refusal names the primary key even though
    // the alias set it off.
    run({
        accepts("empty object: no message", "{}", P{}),
        accepts("one null element: no message", "[null]", P{}),
        accepts("null member: no message", R"({"initial_user_msg":null})", P{}),
        accepts("by key", R"({"initial_user_msg":"hi"})", P{"hi"}),
        accepts("by position", R"(["hi"])", P{"hi"}),
        accepts("title fills the same field", R"({"title":"hi"})", P{"hi"}),
        accepts("title null: no message", R"({"title":null})", P{}),
        accepts("aliases are case-sensitive", R"({"Title":"hi"})", P{}),
        refuses<P>("optional, not defaulted: the element must be there", "[]",
                   "invalid length 0, expected struct SessionCreateParams with 1 element"),
        refuses<P>("both keys: the primary sorts first, the alias then finds it filled",
                   R"({"initial_user_msg":"a","title":"b"})", "duplicate field `initial_user_msg`"),
        refuses<P>("both keys, one null: still given twice", R"({"initial_user_msg":null,"title":"b"})",
                   "duplicate field `initial_user_msg`"),
        refuses<P>("title of the wrong type", R"({"title":5})", "invalid type: integer `5`, expected a string"),
        refuses<P>("too many elements", R"(["a",null])", "invalid length 2, expected fewer elements in array"),
        refuses<P>("a number", "7", "invalid type: integer `7`, expected struct SessionCreateParams"),
    });
}

// Two different orders decide what is reported. Wrong members are met in sorted key order, so
// new_title comes before session_id, while missing members are named in position order, so {}
// names session_id.
TEST(ProtocolParamsSession, Rename) {
    using P = SessionRenameParams;
    // The refusal never says which member was at fault, so the row with two bad members gives them
    // different numbers: the text quotes 1, the value of new_title, which proves that this one was
    // read first.
    run({
        accepts("by key", R"({"new_title":"t","session_id":"s"})", P{"s", "t"}),
        accepts("by position: session first", R"(["s","t"])", P{"s", "t"}),
        refuses<P>("no title", R"({"session_id":"s"})", "missing field `new_title`"),
        refuses<P>("nothing: the first field in position order is named", "{}", "missing field `session_id`"),
        refuses<P>("one element", R"(["s"])", "invalid length 1, expected struct SessionRenameParams with 2 elements"),
        refuses<P>("two bad members: new_title sorts first", R"({"session_id":2,"new_title":1})",
                   "invalid type: integer `1`, expected a string"),
        refuses<P>("an object where a string belongs", R"(["s",{}])", "invalid type: map, expected a string"),
    });
}

// Separates two kinds of refusal for numbers. An integer outside the range is an invalid value, as
// with -1, whereas anything written as a float is an invalid type, even 3.0.
TEST(ProtocolParamsSession, ContextBudget) {
    using P = SessionContextBudgetParams;
    // Equals the 18446744073709551615 in the row below only where usize has 64 bits, so the test
    // rests on that width.
    constexpr auto kMax = std::numeric_limits<json::usize>::max();
    // The limit is crossed in one step: 18446744073709551615 still reads as an integer, and one
    // more no longer fits in 64 bits, is parsed as a float and so changes the message from a value
    // fault to a type fault. The length refusal for [] speaks of 2 elements although one is
    // enough, because it states the size of the whole struct.
    run({
        accepts("no budget", R"({"session_id":"s"})", P{"s", std::nullopt}),
        accepts("null budget", R"({"session_id":"s","max_context_tokens":null})", P{"s", std::nullopt}),
        accepts("one element: the budget is defaulted", R"(["s"])", P{"s", std::nullopt}),
        accepts("two elements", R"(["s",4096])", P{"s", 4096}),
        accepts("zero", R"({"session_id":"s","max_context_tokens":0})", P{"s", 0}),
        accepts("the largest size", R"({"session_id":"s","max_context_tokens":18446744073709551615})", P{"s", kMax}),
        refuses<P>("negative", R"({"session_id":"s","max_context_tokens":-1})",
                   "invalid value: integer `-1`, expected usize"),
        refuses<P>("fraction", R"({"session_id":"s","max_context_tokens":1.5})",
                   "invalid type: floating point `1.5`, expected usize"),
        refuses<P>("whole but written as a float", R"({"session_id":"s","max_context_tokens":3.0})",
                   "invalid type: floating point `3.0`, expected usize"),
        refuses<P>("beyond 64 bits is a float", R"({"session_id":"s","max_context_tokens":18446744073709551616})",
                   "invalid type: floating point `1.8446744073709552e+19`, expected usize"),
        refuses<P>("digits in a string", R"({"session_id":"s","max_context_tokens":"5"})",
                   "invalid type: string \"5\", expected usize"),
        refuses<P>("budget without session", R"({"max_context_tokens":5})", "missing field `session_id`"),
        refuses<P>("empty array", "[]", "invalid length 0, expected struct SessionContextBudgetParams with 2 elements"),
        refuses<P>("three elements", R"(["s",1,null])", "invalid length 3, expected fewer elements in array"),
    });
}

// ------------------------------------------------------------ prompt queue

TEST(ProtocolParamsQueue, List) {
    using P = QueueListParams;
    // With its only field defaulted, this record can be empty in either form, and the absent, null
    // and [null] spellings give the same value. What is still refused is a second element or a
    // value that is neither a string nor null.
    run({
        accepts("empty object", "{}", P{}),
        accepts("empty array: the only field is defaulted", "[]", P{}),
        accepts("null session", R"({"session_id":null})", P{}),
        accepts("[null]", "[null]", P{}),
        accepts("by key", R"({"session_id":"s"})", P{"s"}),
        accepts("by position", R"(["s"])", P{"s"}),
        refuses<P>("too many elements", R"(["s",null])", "invalid length 2, expected fewer elements in array"),
        refuses<P>("session of the wrong type", R"({"session_id":true})",
                   "invalid type: boolean `true`, expected a string"),
        refuses<P>("a bare string", R"("s")", "invalid type: string \"s\", expected struct QueueListParams"),
    });
}

TEST(ProtocolParamsQueue, Edit) {
    using P = QueueEditParams;
    // Each field has its own text, so two fields read in the wrong order would make an unequal
    // record.
    const P full{"q", "s", "r1", "shown", "prefix"};
    // Some rows join two raw literals into one JSON text: the first ends with a comma and the
    // second starts with the next key. The row {"queue_id":null} lacks four members as well, yet
    // the null is reported, because given members are read before missing ones are looked for.
    run({
        accepts("by key",
                R"({"queue_id":"q","session_id":"s","expected_revision":"r1","display_message":"shown",)"
                R"("editable_prefix":"prefix"})",
                full),
        accepts("by position: queue_id first", R"(["q","s","r1","shown","prefix"])", full),
        accepts("empty texts", R"(["","","","",""])", P{}),
        refuses<P>("empty object names queue_id", "{}", "missing field `queue_id`"),
        refuses<P>("only the last one missing",
                   R"({"queue_id":"q","session_id":"s","expected_revision":"r1","display_message":"shown"})",
                   "missing field `editable_prefix`"),
        refuses<P>("revision as a number",
                   R"({"queue_id":"q","session_id":"s","expected_revision":3,"display_message":"shown",)"
                   R"("editable_prefix":"prefix"})",
                   "invalid type: integer `3`, expected a string"),
        refuses<P>("a bad member is reported before a missing one", R"({"queue_id":null})",
                   "invalid type: null, expected a string"),
        refuses<P>("four elements", R"(["q","s","r1","shown"])",
                   "invalid length 4, expected struct QueueEditParams with 5 elements"),
        refuses<P>("six elements", R"(["q","s","r1","shown","prefix","x"])",
                   "invalid length 6, expected fewer elements in array"),
    });
}

// Reading neither sorts the ids, nor removes repeats, nor drops blanks, so the caller's exact
// sequence reaches whoever acts on the record.
TEST(ProtocolParamsQueue, ReorderKeepsTheListAsGiven) {
    using P = QueueReorderParams;
    // Where the revision and the list are both 1, only the expected type tells the two apart. In
    // key order expected_revision comes before queue_ids, so the text ends in "expected a string";
    // the list would have asked for a sequence. Inside a list the elements are checked from left
    // to right, so ["a",2,true] stops at 2.
    run({
        accepts("order, blanks and repeats kept",
                R"({"session_id":"s","expected_revision":"r","queue_ids":["b","","a","b"]})",
                P{"s", "r", {"b", "", "a", "b"}}),
        accepts("an empty list reads", R"({"session_id":"s","expected_revision":"r","queue_ids":[]})", P{"s", "r", {}}),
        accepts("by position", R"(["s","r",["a"]])", P{"s", "r", {"a"}}),
        refuses<P>("one id instead of a list", R"({"session_id":"s","expected_revision":"r","queue_ids":"a"})",
                   "invalid type: string \"a\", expected a sequence"),
        refuses<P>("null list", R"({"session_id":"s","expected_revision":"r","queue_ids":null})",
                   "invalid type: null, expected a sequence"),
        refuses<P>("the first element that is not a string",
                   R"({"session_id":"s","expected_revision":"r","queue_ids":["a",2,true]})",
                   "invalid type: integer `2`, expected a string"),
        refuses<P>("the list sorts before the revision", R"({"session_id":"s","expected_revision":1,"queue_ids":1})",
                   "invalid type: integer `1`, expected a string"),
        refuses<P>("two elements", R"(["s","r"])",
                   "invalid length 2, expected struct QueueReorderParams with 3 elements"),
    });
}

// Three small records fit in one table because each row carries its own type: accepts() deduces it
// from the expected value, and refuses() is told.
TEST(ProtocolParamsQueue, RemoveRetryAndSteer) {
    // The remove row with "id" shows that a near miss is skipped as an unknown key, which leaves
    // queue_id missing. For steering, the object lists turn_id first and still fills the right
    // fields, whereas the array must put the queue id first.
    run({
        accepts("remove by key", R"({"queue_id":"q"})", QueueRemoveParams{"q"}),
        accepts("remove by position", R"(["q"])", QueueRemoveParams{"q"}),
        refuses<QueueRemoveParams>("remove without id", R"({"id":"q"})", "missing field `queue_id`"),
        refuses<QueueRemoveParams>("remove empty array", "[]",
                                   "invalid length 0, expected struct QueueRemoveParams with 1 element"),

        accepts("retry by key", R"({"queue_id":"q","session_id":"s"})", QueueRetryParams{"q", "s"}),
        accepts("retry by position", R"(["q","s"])", QueueRetryParams{"q", "s"}),
        refuses<QueueRetryParams>("retry without session", R"({"queue_id":"q"})", "missing field `session_id`"),
        refuses<QueueRetryParams>("retry one element", R"(["q"])",
                                  "invalid length 1, expected struct QueueRetryParams with 2 elements"),

        accepts("steer by key", R"({"turn_id":"t","queue_id":"q"})", QueueSteerParams{"q", "t"}),
        accepts("steer by position: queue first", R"(["q","t"])", QueueSteerParams{"q", "t"}),
        refuses<QueueSteerParams>("steer without turn", R"({"queue_id":"q"})", "missing field `turn_id`"),
        refuses<QueueSteerParams>("steer three elements", R"(["q","t","x"])",
                                  "invalid length 3, expected fewer elements in array"),
    });
}

// ------------------------------------------------------------ steering and answers

TEST(ProtocolParamsAnswers, TurnSteer) {
    using P = TurnSteerParams;
    // An array given for a string is described as a "sequence", without its content, unlike
    // numbers and strings, whose value is quoted. An empty instruction reads, so any rule about
    // content has to be applied after reading.
    run({
        accepts("by key", R"({"turn_id":"t","instruction":"go left"})", P{"t", "go left"}),
        accepts("by position", R"(["t","go left"])", P{"t", "go left"}),
        accepts("empty instruction", R"({"turn_id":"t","instruction":""})", P{"t", ""}),
        refuses<P>("no instruction", R"({"turn_id":"t"})", "missing field `instruction`"),
        refuses<P>("instruction as an array", R"({"turn_id":"t","instruction":["a"]})",
                   "invalid type: sequence, expected a string"),
        refuses<P>("one element", R"(["t"])", "invalid length 1, expected struct TurnSteerParams with 2 elements"),
    });
}

// The two answer records have the same shape under different third keys.
TEST(ProtocolParamsAnswers, ApprovalAndUserInput) {
    // The decision is read as free text, so "whatever" passes just like "approve". In the rows
    // with two numeric ids, position order would have quoted 1 from turn_id, but key order puts
    // call_id first and quotes 2. The number -0.0 keeps both its sign and its decimal part in the
    // refusal.
    run({
        accepts("approval by key", R"({"turn_id":"t","call_id":"c","decision":"approve"})",
                ApprovalRespondParams{"t", "c", "approve"}),
        accepts("approval by position", R"(["t","c","whatever"])", ApprovalRespondParams{"t", "c", "whatever"}),
        refuses<ApprovalRespondParams>("approval: both ids numbers, call_id sorts first",
                                       R"({"turn_id":1,"call_id":2,"decision":"d"})",
                                       "invalid type: integer `2`, expected a string"),
        refuses<ApprovalRespondParams>("approval: decision as a boolean",
                                       R"({"turn_id":"t","call_id":"c","decision":true})",
                                       "invalid type: boolean `true`, expected a string"),
        refuses<ApprovalRespondParams>("approval: the other record's key does not count",
                                       R"({"turn_id":"t","call_id":"c","answer":"a"})", "missing field `decision`"),
        refuses<ApprovalRespondParams>("approval: two elements", R"(["t","c"])",
                                       "invalid length 2, expected struct ApprovalRespondParams with 3 elements"),

        accepts("user input by key", R"({"turn_id":"t","call_id":"c","answer":"42"})",
                UserInputRespondParams{"t", "c", "42"}),
        accepts("user input by position", R"(["t","c",""])", UserInputRespondParams{"t", "c", ""}),
        refuses<UserInputRespondParams>("user input: both ids numbers, call_id sorts first",
                                        R"({"turn_id":1,"call_id":2,"answer":"a"})",
                                        "invalid type: integer `2`, expected a string"),
        refuses<UserInputRespondParams>("user input: the other record's key does not count",
                                        R"({"turn_id":"t","call_id":"c","decision":"d"})", "missing field `answer`"),
        refuses<UserInputRespondParams>("user input: four elements", R"(["t","c","a","b"])",
                                        "invalid length 4, expected fewer elements in array"),
        refuses<UserInputRespondParams>("user input: answer as a number",
                                        R"({"turn_id":"t","call_id":"c","answer":-0.0})",
                                        "invalid type: floating point `-0.0`, expected a string"),
    });
}

// ------------------------------------------------------------ turn/cancel

TEST(ProtocolParamsCancel, OnlyAStringTurnIdNamesATarget) {
    // Unlike the records above, a cancel target has no refusal: odd params simply give no target.
    // An empty string is still a target and must not be confused with nullopt.
    const struct {
        std::string_view params;
        std::optional<std::string> target;
    } rows[] = {
        {R"({"turn_id":"t-1"})", "t-1"},
        {R"({"turn_id":""})", ""},
        {R"({"turn_id":"t","other":1})", "t"},
        {"{}", std::nullopt},
        {R"({"turn_id":5})", std::nullopt},
        {R"({"turn_id":null})", std::nullopt},
        {R"({"Turn_id":"t"})", std::nullopt},
        {"null", std::nullopt},
        {R"(["t"])", std::nullopt},
        {R"("t")", std::nullopt},
    };
    // Arrays count as having no target too, so the positional form that the other requests accept
    // does not work for this lookup.
    for (const auto& row : rows) {
        auto params = json::parse_value(row.params);
        // Fails only if the row itself is not valid JSON, and then ends the test, since there is
        // no value left to look into.
        ASSERT_TRUE(params);
        // Compares two optionals, so a wrong id and an id found where none was due both fail. The
        // row's JSON is printed because no trace is set here.
        EXPECT_EQ(cancel_target_turn_id(*params), row.target) << row.params;
    }
}

}  // namespace
