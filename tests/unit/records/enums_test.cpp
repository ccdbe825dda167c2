// The shared enumerations' JSON names, the forms they are read from on both
// roads (generic value and JSON text), and the texts of their refusals. The
// name tables here are written out independently of the schemas in
// records/enums.hpp, so a misspelt or misplaced name shows up as a mismatch.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "json/json.hpp"
#include "records/enums.hpp"

namespace {

using namespace records;

// ---------------------------------------------------------------- expectations

// Per enumeration: its JSON names in declaration order, and for the ones that
// are read, the expected part of the unknown-name refusal.
template <class E>
struct Expect;

// Row order carries meaning: EachNameIsWrittenAndReadBack compares each value with its index in
// the table. N fixes the size: one row too many does not compile, while one too few leaves a
// value-initialised pair with an empty name, which that test then refuses.
template <class E, std::size_t N>
using NameTable = std::array<std::pair<E, std::string_view>, N>;

template <>
struct Expect<AccessMode> {
    // TypeNames::GetName returns this text, so it labels the test instances and plays no part in
    // the JSON comparisons.
    static constexpr std::string_view type = "AccessMode";
    static constexpr NameTable<AccessMode, 2> names{{
        {AccessMode::AskForApproval, "ask_for_approval"},
        {AccessMode::AllowAllActions, "allow_all_actions"},
    }};
    // Two accepted names are joined by "or"; three or more are listed after "one of" with commas.
    // Adding a third variant therefore changes the form of this text, not just its length.
    static constexpr std::string_view expected = "`ask_for_approval` or `allow_all_actions`";
};

template <>
struct Expect<ContinuationReason> {
    static constexpr std::string_view type = "ContinuationReason";
    static constexpr NameTable<ContinuationReason, 5> names{{
        {ContinuationReason::RetryAfterFailure, "retry_after_failure"},
        {ContinuationReason::RetryAfterTimeout, "retry_after_timeout"},
        {ContinuationReason::ContinueAfterCancel, "continue_after_cancel"},
        {ContinuationReason::ContinueAfterFailure, "continue_after_failure"},
        {ContinuationReason::ContinueAfterStepLimit, "continue_after_step_limit"},
    }};
    // Adjacent literals join into one string, so the space after the comma at the line break
    // belongs to the compared text.
    static constexpr std::string_view expected =
        "one of `retry_after_failure`, `retry_after_timeout`, `continue_after_cancel`, `continue_after_failure`, "
        "`continue_after_step_limit`";
};

template <>
struct Expect<SkillActivationPolicy> {
    static constexpr std::string_view type = "SkillActivationPolicy";
    static constexpr NameTable<SkillActivationPolicy, 3> names{{
        {SkillActivationPolicy::Auto, "auto"},
        {SkillActivationPolicy::ManualOnly, "manual_only"},
        {SkillActivationPolicy::Disabled, "disabled"},
    }};
    static constexpr std::string_view expected = "one of `auto`, `manual_only`, `disabled`";
};

template <>
struct Expect<AttachmentProcessingMode> {
    static constexpr std::string_view type = "AttachmentProcessingMode";
    static constexpr NameTable<AttachmentProcessingMode, 3> names{{
        {AttachmentProcessingMode::Auto, "auto"},
        {AttachmentProcessingMode::NativeOnly, "native_only"},
        {AttachmentProcessingMode::LocalExtraction, "local_extraction"},
    }};
    static constexpr std::string_view expected = "one of `auto`, `native_only`, `local_extraction`";
};

template <>
struct Expect<TurnProviderKind> {
    static constexpr std::string_view type = "TurnProviderKind";
    // The second name has no underscore inside its middle word although the enumerator has a
    // capital there, so the names cannot be derived by splitting at capitals.
    static constexpr NameTable<TurnProviderKind, 2> names{{
        {TurnProviderKind::MoradelGateway, "moradel_gateway"},
        {TurnProviderKind::CustomOpenAiCompatible, "custom_openai_compatible"},
    }};
    static constexpr std::string_view expected = "`moradel_gateway` or `custom_openai_compatible`";
};

template <>
struct Expect<ReasoningSelection> {
    static constexpr std::string_view type = "ReasoningSelection";
    // Nine rows, with Max at 7 before XHigh at 8. The order is that of declaration, and XHigh is
    // written as one word without an underscore.
    static constexpr NameTable<ReasoningSelection, 9> names{{
        {ReasoningSelection::Auto, "auto"},
        {ReasoningSelection::Enabled, "enabled"},
        {ReasoningSelection::None, "none"},
        {ReasoningSelection::Minimal, "minimal"},
        {ReasoningSelection::Low, "low"},
        {ReasoningSelection::Medium, "medium"},
        {ReasoningSelection::High, "high"},
        {ReasoningSelection::Max, "max"},
        {ReasoningSelection::XHigh, "xhigh"},
    }};
    static constexpr std::string_view expected =
        "one of `auto`, `enabled`, `none`, `minimal`, `low`, `medium`, `high`, `max`, `xhigh`";
};

template <>
struct Expect<TaskMode> {
    static constexpr std::string_view type = "TaskMode";
    static constexpr NameTable<TaskMode, 2> names{{
        {TaskMode::Agent, "agent"},
        {TaskMode::Plan, "plan"},
    }};
    static constexpr std::string_view expected = "`agent` or `plan`";
};

template <>
struct Expect<SkillManagementScope> {
    static constexpr std::string_view type = "SkillManagementScope";
    static constexpr NameTable<SkillManagementScope, 2> names{{
        {SkillManagementScope::Global, "global"},
        {SkillManagementScope::Workspace, "workspace"},
    }};
    static constexpr std::string_view expected = "`global` or `workspace`";
};

// "user_approved" is not among the written names; its own test is below.
template <>
struct Expect<SkillTrust> {
    static constexpr std::string_view type = "SkillTrust";
    static constexpr NameTable<SkillTrust, 4> names{{
        {SkillTrust::NeedsReview, "needs_review"},
        {SkillTrust::Trusted, "trusted"},
        {SkillTrust::Revoked, "revoked"},
        {SkillTrust::BuiltIn, "built_in"},
    }};
    // Five names stand here against four in the table. user_approved is accepted when reading, as
    // a second spelling of Trusted, so the refusal lists it between trusted and revoked.
    static constexpr std::string_view expected =
        "one of `needs_review`, `trusted`, `user_approved`, `revoked`, `built_in`";
};

template <>
struct Expect<SessionStatus> {
    static constexpr std::string_view type = "SessionStatus";
    static constexpr NameTable<SessionStatus, 3> names{{
        {SessionStatus::Active, "active"},
        {SessionStatus::Idle, "idle"},
        {SessionStatus::Interrupted, "interrupted"},
    }};
    static constexpr std::string_view expected = "one of `active`, `idle`, `interrupted`";
};

template <>
struct Expect<RequestRecordState> {
    static constexpr std::string_view type = "RequestRecordState";
    static constexpr NameTable<RequestRecordState, 4> names{{
        {RequestRecordState::InFlight, "in_flight"},
        {RequestRecordState::Completed, "completed"},
        {RequestRecordState::Unresolved, "unresolved"},
        {RequestRecordState::DefiniteLocalRejection, "definite_local_rejection"},
    }};
    static constexpr std::string_view expected =
        "one of `in_flight`, `completed`, `unresolved`, `definite_local_rejection`";
};

template <>
struct Expect<ContextPriority> {
    static constexpr std::string_view type = "ContextPriority";
    // These names are capitalised, unlike those in the other tables. RecordsEnumCase depends on
    // the difference, so lowering a letter here would also change what that test expects.
    static constexpr NameTable<ContextPriority, 4> names{{
        {ContextPriority::Low, "Low"},
        {ContextPriority::Normal, "Normal"},
        {ContextPriority::High, "High"},
        {ContextPriority::Pinned, "Pinned"},
    }};
    static constexpr std::string_view expected = "one of `Low`, `Normal`, `High`, `Pinned`";
};

// Same nine names in the same order as ReasoningSelection, but a distinct type. Each has its own
// table, so a change to one enumeration is checked against its own list.
template <>
struct Expect<NormalizedReasoning> {
    static constexpr std::string_view type = "NormalizedReasoning";
    static constexpr NameTable<NormalizedReasoning, 9> names{{
        {NormalizedReasoning::Auto, "auto"},
        {NormalizedReasoning::Enabled, "enabled"},
        {NormalizedReasoning::None, "none"},
        {NormalizedReasoning::Minimal, "minimal"},
        {NormalizedReasoning::Low, "low"},
        {NormalizedReasoning::Medium, "medium"},
        {NormalizedReasoning::High, "high"},
        {NormalizedReasoning::Max, "max"},
        {NormalizedReasoning::XHigh, "xhigh"},
    }};
    static constexpr std::string_view expected =
        "one of `auto`, `enabled`, `none`, `minimal`, `low`, `medium`, `high`, `max`, `xhigh`";
};

template <>
struct Expect<CapabilityProvenance> {
    static constexpr std::string_view type = "CapabilityProvenance";
    static constexpr NameTable<CapabilityProvenance, 3> names{{
        {CapabilityProvenance::UserConfigured, "user_configured"},
        {CapabilityProvenance::ProviderDocumented, "provider_documented"},
        {CapabilityProvenance::ProviderReported, "provider_reported"},
    }};
    static constexpr std::string_view expected = "one of `user_configured`, `provider_documented`, `provider_reported`";
};

// Repeats the names of TurnProviderKind for a separate enumeration; a provider kind added to both
// has to be entered in both tables.
template <>
struct Expect<ProviderKind> {
    static constexpr std::string_view type = "ProviderKind";
    static constexpr NameTable<ProviderKind, 2> names{{
        {ProviderKind::MoradelGateway, "moradel_gateway"},
        {ProviderKind::CustomOpenAiCompatible, "custom_openai_compatible"},
    }};
    static constexpr std::string_view expected = "`moradel_gateway` or `custom_openai_compatible`";
};

// Written only: no refusal text is defined for these.
template <>
struct Expect<MessageRole> {
    static constexpr std::string_view type = "MessageRole";
    static constexpr NameTable<MessageRole, 4> names{{
        {MessageRole::System, "system"},
        {MessageRole::User, "user"},
        {MessageRole::Assistant, "assistant"},
        {MessageRole::Tool, "tool"},
    }};
};

// Without an `expected` member this specialisation can serve AllEnums but not ReadEnums, whose
// tests would not compile with it. Its names are still read back by the round-trip test.
template <>
struct Expect<SkillCatalogStatus> {
    static constexpr std::string_view type = "SkillCatalogStatus";
    static constexpr NameTable<SkillCatalogStatus, 2> names{{
        {SkillCatalogStatus::Active, "active"},
        {SkillCatalogStatus::Overridden, "overridden"},
    }};
};

template <>
struct Expect<ProcessCleanupState> {
    static constexpr std::string_view type = "ProcessCleanupState";
    static constexpr NameTable<ProcessCleanupState, 3> names{{
        {ProcessCleanupState::Verified, "verified"},
        {ProcessCleanupState::Incomplete, "incomplete"},
        {ProcessCleanupState::Unknown, "unknown"},
    }};
};

template <>
struct Expect<ProcessEndCause> {
    static constexpr std::string_view type = "ProcessEndCause";
    static constexpr NameTable<ProcessEndCause, 4> names{{
        {ProcessEndCause::Completed, "completed"},
        {ProcessEndCause::Cancelled, "cancelled"},
        {ProcessEndCause::Timeout, "timeout"},
        {ProcessEndCause::Failed, "failed"},
    }};
};

// ---------------------------------------------------------------- helpers

// A reading's outcome as one comparable string: the variant's position in
// declaration order, or the error as shown (with its position on the text
// road, without one on the value road).
template <class E>
std::string variant_text(E value) {
    // The number is the enumerator's integer value, which the round-trip test ties to the table
    // index: TaskMode::Plan becomes "variant 1".
    return "variant " + std::to_string(static_cast<int>(value));
}

template <class E>
std::string outcome(const std::expected<E, json::Error>& r) {
    // Success and refusal end up in the same type, so a single EXPECT_EQ checks both which branch
    // was taken and its exact text, and a surprising refusal prints its message.
    return r ? variant_text(*r) : r.error().to_string();
}

template <class E>
std::string from_text(std::string_view text) {
    // json::parse goes straight from text to E, with no generic value made here; its refusals
    // therefore carry a line and column.
    return outcome(json::parse<E>(text));
}

template <class E>
std::string from_value(json::Value value) {
    // The value is taken by copy and then moved into the reader, so a caller that passes a named
    // value, as the round-trip test does, keeps its own.
    return outcome(json::read<E>(std::move(value)));
}

// The value road, fed from JSON text for readable tables.
template <class E>
std::string from_value_text(std::string_view text) {
    auto value = json::parse_value(text);
    // A row whose JSON is malformed yields a text that the value-form table does not contain, so a
    // typing slip fails the test instead of passing for a refusal.
    if (!value) return "test input does not parse: " + value.error().to_string();
    return from_value<E>(std::move(*value));
}

json::Value unit_object(std::string_view name) {
    // Builds {name: null}, the object form of a variant without content. The null is essential:
    // other content is refused with "expected unit".
    return json::Value(json::Object{{std::string(name), json::Value(nullptr)}});
}

std::string in_quotes(std::string_view s) {
    // Nothing is escaped, so the argument must hold no quote, backslash or control byte. The names
    // and their altered forms used here meet that.
    return "\"" + std::string(s) + "\"";
}

std::string unknown(std::string_view name, std::string_view expected) {
    // Produces, for "bogus" and TaskMode, "unknown variant `bogus`, expected `agent` or `plan`".
    // The name is repeated unchanged, so an empty one leaves two backquotes side by side.
    return "unknown variant `" + std::string(name) + "`, expected " + std::string(expected);
}

std::string at(std::string message, int line, int column) {
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Columns of a one-line text: the closing quote of `"name"` and of `{"name"`.
int string_end(std::string_view name) {
    // For "auto" the quotes stand in columns 1 and 6, so the result is 4 + 2 = 6. The size is in
    // bytes.
    return static_cast<int>(name.size()) + 2;
}
int key_end(std::string_view name) {
    // The opening brace shifts everything by one: in {"auto" the closing quote is in column 7, or
    // 4 + 3. An unknown key is reported there, before its member value is read.
    return static_cast<int>(name.size()) + 3;
}

// googletest calls GetName with each type in a list and its index. The index is ignored, so a
// failing instance shows the enumeration's name instead of a number.
struct TypeNames {
    template <class T>
    static std::string GetName(int) {
        // Looks the name up in Expect<T>, so a type without a specialisation stops the build.
        return std::string(Expect<T>::type);
    }
};

using ReadEnums = ::testing::Types<AccessMode, ContinuationReason, SkillActivationPolicy, AttachmentProcessingMode,
                                   TurnProviderKind, ReasoningSelection, TaskMode, SkillManagementScope, SkillTrust,
                                   SessionStatus, RequestRecordState, ContextPriority, NormalizedReasoning,
                                   CapabilityProvenance, ProviderKind>;

using AllEnums = ::testing::Types<AccessMode, ContinuationReason, SkillActivationPolicy, AttachmentProcessingMode,
                                  TurnProviderKind, ReasoningSelection, TaskMode, SkillManagementScope, SkillTrust,
                                  SessionStatus, RequestRecordState, ContextPriority, NormalizedReasoning,
                                  CapabilityProvenance, ProviderKind, MessageRole, SkillCatalogStatus,
                                  ProcessCleanupState, ProcessEndCause>;

// ---------------------------------------------------------------- every enumeration

template <class E>
class RecordsEnumNames : public ::testing::Test {};
// The suite has to be tied to its type list before its first TYPED_TEST. Each of the 19 types
// needs an Expect specialisation.
TYPED_TEST_SUITE(RecordsEnumNames, AllEnums, TypeNames);

// Each variant is written as its name, in declaration order from value 0,
// and what is written reads back on both roads, in both accepted forms.
TYPED_TEST(RecordsEnumNames, EachNameIsWrittenAndReadBack) {
    using E = TypeParam;
    // Advanced once per row, so the first row must hold the enumerator with value 0 and no value
    // may be skipped.
    std::size_t index = 0;
    for (const auto& [value, name] : Expect<E>::names) {
        SCOPED_TRACE(name);
        // The increment may stand inside the macro because googletest evaluates each argument
        // exactly once. The loop sees only the rows of the table, so a variant appended to an
        // enumeration needs a row here to be covered.
        EXPECT_EQ(static_cast<std::size_t>(value), index++) << "declaration order";

        const std::string written = json::write_compact(value);
        EXPECT_EQ(written, in_quotes(name));
        // A lone string has no members to indent, so pretty output equals compact output.
        EXPECT_EQ(json::write_pretty(value), in_quotes(name));
        const json::Value as_value = json::to_value(value);
        EXPECT_EQ(as_value, json::Value(name));

        // Reads back the very text that was just written, so writer and reader are checked against
        // each other as well as against the table.
        EXPECT_EQ(from_text<E>(written), variant_text(value));
        EXPECT_EQ(from_value<E>(as_value), variant_text(value));

        EXPECT_EQ(from_text<E>("{" + in_quotes(name) + ": null}"), variant_text(value));
        // The same object with spaces, a tab and newlines around its tokens: white space before
        // the key, around the colon and after the closing brace must not matter.
        EXPECT_EQ(from_text<E>(" {\n  " + in_quotes(name) + " :\tnull\n} "), variant_text(value));
        EXPECT_EQ(from_value<E>(unit_object(name)), variant_text(value));
    }
}

// ---------------------------------------------------------------- read enumerations

template <class E>
class RecordsEnumRefusal : public ::testing::Test {};
// Restricted to the 15 enumerations with a defined refusal text, as both tests below use
// Expect<E>::expected.
TYPED_TEST_SUITE(RecordsEnumRefusal, ReadEnums, TypeNames);

TYPED_TEST(RecordsEnumRefusal, UnknownNameListsTheAcceptedNames) {
    using E = TypeParam;
    constexpr std::string_view expected = Expect<E>::expected;
    // Besides a plain stranger and the empty string, "auto_" is a known name with one byte too
    // many and the last entry is only the beginning of a provider name. A comparison by prefix, in
    // either direction, would accept one of them.
    for (std::string_view name : {"bogus", "", "auto_", "moradel"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(from_value<E>(json::Value(name)), unknown(name, expected));
        EXPECT_EQ(from_value<E>(unit_object(name)), unknown(name, expected));
        EXPECT_EQ(from_text<E>(in_quotes(name)), at(unknown(name, expected), 1, string_end(name)));
        // "bogus" alone is refused in column 7 and as a key in column 8; the empty name gives
        // columns 2 and 3.
        EXPECT_EQ(from_text<E>("{" + in_quotes(name) + ": null}"), at(unknown(name, expected), 1, key_end(name)));
    }
}

// Names are compared byte for byte: another letter case or surrounding
// white space inside the string is an unknown name, echoed as given.
TYPED_TEST(RecordsEnumRefusal, NamesMatchExactly) {
    using E = TypeParam;
    constexpr std::string_view expected = Expect<E>::expected;
    for (const auto& [value, name] : Expect<E>::names) {
        std::string first_flipped(name);
        // The cast to unsigned char comes first because the <cctype> functions are undefined for
        // negative values other than EOF. Indexing [0] needs a non-empty name, which the tables
        // supply.
        const unsigned char c0 = static_cast<unsigned char>(first_flipped[0]);
        // Flips in whichever direction applies: "auto" becomes "Auto", while the capitalised
        // "High" becomes "high". Uppercasing alone would leave "High" unchanged here and so
        // produce an accepted name.
        first_flipped[0] = static_cast<char>(std::islower(c0) ? std::toupper(c0) : std::tolower(c0));
        std::string upper(name);
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

        // For "auto" the four wrong forms are "Auto", "AUTO", " auto" and "auto ". Each differs
        // from the real name, since every name starts with a letter and has further lowercase
        // letters.
        for (const std::string& wrong : {first_flipped, upper, " " + std::string(name), std::string(name) + " "}) {
            SCOPED_TRACE(in_quotes(wrong));
            EXPECT_EQ(from_value<E>(json::Value(wrong)), unknown(wrong, expected));
            EXPECT_EQ(from_value<E>(unit_object(wrong)), unknown(wrong, expected));
            // The added space counts towards the column: " auto" has five bytes, so the refusal
            // points at column 7 where "auto" would end at 6.
            EXPECT_EQ(from_text<E>(in_quotes(wrong)), at(unknown(wrong, expected), 1, string_end(wrong)));
        }
    }
}

// ---------------------------------------------------------------- particular names

TEST(RecordsEnumSkillTrust, UserApprovedReadsAsTrustedAndIsWrittenBackAsTrusted) {
    // Both spellings become the one value SkillTrust::Trusted, "variant 1". String form and object
    // form are tried on each road because the second spelling must work in all four combinations.
    EXPECT_EQ(from_text<SkillTrust>(R"("user_approved")"), variant_text(SkillTrust::Trusted));
    EXPECT_EQ(from_text<SkillTrust>(R"({"user_approved": null})"), variant_text(SkillTrust::Trusted));
    EXPECT_EQ(from_value<SkillTrust>(json::Value("user_approved")), variant_text(SkillTrust::Trusted));
    EXPECT_EQ(from_value<SkillTrust>(unit_object("user_approved")), variant_text(SkillTrust::Trusted));

    // The value keeps no trace of the spelling it was read from, so the writer has a single name
    // to give for it.
    EXPECT_EQ(json::write_compact(SkillTrust::Trusted), R"("trusted")");
    EXPECT_EQ(json::to_value(SkillTrust::Trusted), json::Value("trusted"));
}

// A small record with an enumeration member, used to see the enumeration reader at work inside an
// object. NeedsReview is only the initial value; the schema requires the member in the input.
struct StoredSkill {
    std::string name;
    SkillTrust trust = SkillTrust::NeedsReview;
};

}  // namespace

// The unnamed namespace is closed first because a specialisation of json::Schema has to be
// declared in a namespace that encloses json. It must also come before the first parse or read of
// StoredSkill.
template <>
struct json::Schema<StoredSkill> {
    using R = StoredSkill;
    static constexpr std::string_view name = "StoredSkill";
    // Each entry ties a JSON key to a member pointer. name stands before trust, the same order the
    // rewrite test expects in the output.
    static constexpr auto fields = std::make_tuple(
        json::required("name", &R::name),
        json::required("trust", &R::trust));
};

namespace {

// The old name does not survive a rewrite of the file that held it.
TEST(RecordsEnumSkillTrust, RecordWithUserApprovedIsRewrittenWithTrusted) {
    const auto stored = json::parse<StoredSkill>(R"({"name": "lint", "trust": "user_approved"})");
    // Ends the test on a refusal, before *stored is used below, and shows the reader's message.
    ASSERT_TRUE(stored) << stored.error().to_string();
    EXPECT_EQ(json::write_compact(*stored), R"({"name":"lint","trust":"trusted"})");
}

// A required enumeration member given null is refused by the enumeration
// reader, not taken as absent.
TEST(RecordsEnumSkillTrust, NullForARequiredMemberIsRefused) {
    auto value = json::parse_value(R"({"name": "lint", "trust": null})");
    // Guards the dereference that follows: only the record reading is meant to fail here, not the
    // parsing of the text.
    ASSERT_TRUE(value);
    const auto by_value = json::read<StoredSkill>(std::move(*value));
    ASSERT_FALSE(by_value);
    // On this road the enumeration reader receives a finished null value, so it can name the type
    // it found.
    EXPECT_EQ(by_value.error().to_string(), "invalid type: null, expected string or map");

    const auto by_text = json::parse<StoredSkill>(R"({"name": "lint", "trust": null})");
    ASSERT_FALSE(by_text);
    // Column 27 is the n of null: the text up to and including the space after "trust": takes 26
    // bytes. The text road needs a quote or an opening brace there and stops at that byte.
    EXPECT_EQ(by_text.error().to_string(), "expected value at line 1 column 27");
}

// The same word is a name of one enumeration and not of another, depending
// only on its letter case.
TEST(RecordsEnumCase, PriorityIsCapitalisedAndReasoningIsNot) {
    // An empty optional means that the enumeration must refuse the name; a filled one gives the
    // variant it must read as.
    struct Row {
        std::string_view name;
        std::optional<ContextPriority> priority;
        std::optional<ReasoningSelection> reasoning;
    };
    // "High" and "high" are each accepted by exactly one of the two enumerations. "normal" is
    // accepted by neither, as priority has only "Normal" and reasoning has no such level.
    const Row rows[] = {
        {"High", ContextPriority::High, std::nullopt},
        {"high", std::nullopt, ReasoningSelection::High},
        {"Low", ContextPriority::Low, std::nullopt},
        {"low", std::nullopt, ReasoningSelection::Low},
        {"normal", std::nullopt, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Turns the optional into the string that outcome() would give, so accepted and refused
        // rows go through the same comparisons below.
        const std::string priority = row.priority ? variant_text(*row.priority)
                                                  : unknown(row.name, Expect<ContextPriority>::expected);
        const std::string reasoning = row.reasoning ? variant_text(*row.reasoning)
                                                    : unknown(row.name, Expect<ReasoningSelection>::expected);
        EXPECT_EQ(from_value<ContextPriority>(json::Value(row.name)), priority);
        EXPECT_EQ(from_value<ReasoningSelection>(json::Value(row.name)), reasoning);
        // The text road adds a position to refusals only.
        const std::string pos = " at line 1 column " + std::to_string(string_end(row.name));
        EXPECT_EQ(from_text<ContextPriority>(in_quotes(row.name)), priority + (row.priority ? "" : pos));
        EXPECT_EQ(from_text<ReasoningSelection>(in_quotes(row.name)), reasoning + (row.reasoning ? "" : pos));
    }
}

// ---------------------------------------------------------------- forms, value road

TEST(RecordsEnumValueForm, ShapesOtherThanANameOrAUnitObject) {
    // One text serves both the empty object and objects with several keys, since the object form
    // needs exactly one member.
    const std::string single_key = "invalid value: map, expected map with a single key";
    const std::string tasks(Expect<TaskMode>::expected);
    struct Row {
        std::string_view input;
        std::string expected;
    };
    // TaskMode serves as the sample. A known key still needs null as its content, and even {} or
    // [] is refused. A second member makes the whole map wrong, although {"plan": null} by itself
    // reads as "variant 1".
    const Row rows[] = {
        {R"({"plan": null})", variant_text(TaskMode::Plan)},
        {R"({"plan": 1})", "invalid type: integer `1`, expected unit"},
        {R"({"plan": "agent"})", R"(invalid type: string "agent", expected unit)"},
        {R"({"plan": false})", "invalid type: boolean `false`, expected unit"},
        {R"({"plan": {}})", "invalid type: map, expected unit"},
        {R"({"plan": []})", "invalid type: sequence, expected unit"},
        // The key is looked at before the member's value.
        {R"({"Plan": 1})", unknown("Plan", tasks)},
        {"{}", single_key},
        {R"({"agent": null, "plan": null})", single_key},
        {R"({"plan": null, "x": 1})", single_key},
        {"null", "invalid type: null, expected string or map"},
        {"1", "invalid type: integer `1`, expected string or map"},
        {"-1", "invalid type: integer `-1`, expected string or map"},
        {"1.5", "invalid type: floating point `1.5`, expected string or map"},
        {"true", "invalid type: boolean `true`, expected string or map"},
        {R"(["plan"])", "invalid type: sequence, expected string or map"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(from_value_text<TaskMode>(row.input), row.expected);
    }
}

// ---------------------------------------------------------------- forms, text road

// Stored files read the scope straight from text: a string, or an object
// closed right after its one null member; anything else is "expected value".
TEST(RecordsEnumTextForm, ShapesOtherThanANameOrAUnitObject) {
    const std::string scopes(Expect<SkillManagementScope>::expected);
    struct Row {
        std::string_view input;
        std::string expected;
    };
    const Row rows[] = {
        {R"(  "workspace"  )", variant_text(SkillManagementScope::Workspace)},
        {R"( { "global" : null } )", variant_text(SkillManagementScope::Global)},
        {R"({"global": null, "x": 1})", at("expected value", 1, 16)},
        {"{\n  \"global\": null,\n  \"x\": 1\n}", at("expected value", 2, 17)},
        {R"({"global": null, "workspace": null})", at("expected value", 1, 16)},
        {R"({"global": null])", at("expected value", 1, 16)},
        {"1", at("expected value", 1, 1)},
        {"  -1", at("expected value", 1, 3)},
        {"null", at("expected value", 1, 1)},
        {"true", at("expected value", 1, 1)},
        {R"(["global"])", at("expected value", 1, 1)},
        {"{}", at("expected value", 1, 2)},
        {R"({1: null})", at("key must be a string", 1, 2)},
        {R"({"global" null})", at("expected `:`", 1, 11)},
        {R"({"global": nul})", at("expected ident", 1, 15)},
        {R"({"global": 1})", at("invalid type: integer `1`, expected unit", 1, 12)},
        {R"({"global": "x"})", at(R"(invalid type: string "x", expected unit)", 1, 14)},
        {R"({"global": [null]})", at("invalid type: sequence, expected unit", 1, 11)},
        {R"({"Global": null})", at(unknown("Global", scopes), 1, 9)},
        {"", at("EOF while parsing a value", 1, 0)},
        {"{", at("EOF while parsing an object", 1, 1)},
        {R"({"global")", at("EOF while parsing an object", 1, 9)},
        {R"({"global": null)", at("EOF while parsing an object", 1, 15)},
        {R"("global" "workspace")", at("trailing characters", 1, 10)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.input);
        // Texts that end too early report the last byte read: {"global": null without its brace is
        // 15 bytes long and is refused at column 15. A complete name followed by more text fails
        // differently, at the first byte that is not white space.
        EXPECT_EQ(from_text<SkillManagementScope>(row.input), row.expected);
    }
}

// ---------------------------------------------------------------- tagged choices

// A two-variant stand-in for the externally tagged choices whose variants
// carry records: the tag is read by json::read_tagged_value, the content by
// the variant's record.
struct SystemPart {
    std::string instruction;
};
// Has another member name than SystemPart, so content read as the wrong record would fail for a
// missing field.
struct UserPart {
    std::string content;
};
using Part = std::variant<SystemPart, UserPart>;
// The position in this array is what read_part receives as tagged.index, so the order must match
// its branches: 0 for SystemPart, 1 for UserPart. The tags are independent of the record names, as
// "UserMessage" shows.
constexpr std::array<std::string_view, 2> kPartVariants{"System", "UserMessage"};

}  // namespace

template <>
struct json::Schema<SystemPart> {
    using R = SystemPart;
    static constexpr std::string_view name = "SystemPart";
    // make_tuple is needed even for a single field. Being required, its absence gives "missing
    // field `instruction`".
    static constexpr auto fields = std::make_tuple(json::required("instruction", &R::instruction));
};

template <>
struct json::Schema<UserPart> {
    using R = UserPart;
    static constexpr std::string_view name = "UserPart";
    // Lists only content; other members in the input are passed over, which the "extra" member in
    // the test below relies on.
    static constexpr auto fields = std::make_tuple(json::required("content", &R::content));
};

namespace {

// The second step of read_part, run once the tag has chosen the record. The error is turned into a
// string so that it has the same type as the one taken from ValueCtx.
template <class Content>
std::expected<Part, std::string> read_content(json::Value content) {
    auto r = json::read<Content>(std::move(content));
    if (!r) return std::unexpected(r.error().to_string());
    // Part picks its alternative from the type of the record, which is unambiguous because
    // SystemPart and UserPart are different types.
    return Part{std::move(*r)};
}

// Parses the text, splits the value into tag index and content, then reads the content as the
// matching record. Each step returns its own error at once. Reading goes through a generic value,
// so the refusals after parsing carry no position.
std::expected<Part, std::string> read_part(std::string_view text) {
    auto value = json::parse_value(text);
    if (!value) return std::unexpected("test input does not parse: " + value.error().to_string());
    json::TaggedContent tagged;
    json::ValueCtx ctx;
    // A false result means that the reason is in ctx.error, and tagged must not be used then.
    if (!json::read_tagged_value(std::move(*value), kPartVariants, tagged, ctx)) return std::unexpected(ctx.error);
    // An index other than 0 can only be 1, as kPartVariants has two names. A third variant would
    // need its own branch here, or it would be read as UserPart.
    if (tagged.index == 0) return read_content<SystemPart>(std::move(tagged.content));
    return read_content<UserPart>(std::move(tagged.content));
}

TEST(RecordsEnumTagged, VariantContentIsReadAsItsRecord) {
    const auto system = read_part(R"({"System": {"instruction": "be brief"}})");
    ASSERT_TRUE(system) << system.error();
    // Checked before std::get, which throws when the variant holds the other alternative.
    ASSERT_TRUE(std::holds_alternative<SystemPart>(*system));
    EXPECT_EQ(std::get<SystemPart>(*system).instruction, "be brief");

    const auto user = read_part(R"({"UserMessage": {"content": "hello", "extra": 1}})");
    ASSERT_TRUE(user) << user.error();
    ASSERT_TRUE(std::holds_alternative<UserPart>(*user));
    EXPECT_EQ(std::get<UserPart>(*user).content, "hello");
}

TEST(RecordsEnumTagged, Refusals) {
    const std::string single_key = "invalid value: map, expected map with a single key";
    const std::string variants = "`System` or `UserMessage`";
    struct Row {
        std::string_view input;
        std::string expected;
    };
    // The rows show which complaint wins. {"Bogus": {}} fails on its tag although {} has an
    // acceptable shape; {"System": "text"} has a good tag but content that is not an object. A
    // bare "System" is a known name without content, hence "unit variant".
    const Row rows[] = {
        {R"({"System": "text"})", R"(invalid type: string "text", expected struct variant)"},
        {R"({"System": null})", "invalid type: null, expected struct variant"},
        {R"({"System": ["be brief"]})", "invalid type: sequence, expected struct variant"},
        {R"({"UserMessage": 1})", "invalid type: integer `1`, expected struct variant"},
        {R"("System")", "invalid type: unit variant, expected struct variant"},
        {R"("UserMessage")", "invalid type: unit variant, expected struct variant"},
        {R"("Bogus")", unknown("Bogus", variants)},
        {R"({"Bogus": {}})", unknown("Bogus", variants)},
        {R"({"system": {"instruction": "x"}})", unknown("system", variants)},
        {"{}", single_key},
        {R"({"System": {"instruction": "a"}, "UserMessage": {"content": "b"}})", single_key},
        {"1", "invalid type: integer `1`, expected string or map"},
        {"null", "invalid type: null, expected string or map"},
        {"[]", "invalid type: sequence, expected string or map"},
        // Past the tag, the content's own record reports.
        {R"({"System": {}})", "missing field `instruction`"},
        {R"({"UserMessage": {"content": 5}})", "invalid type: integer `5`, expected a string"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.input);
        const auto part = read_part(row.input);
        // An accepted row ends the test here, since part.error() below may only be called on a
        // refusal.
        ASSERT_FALSE(part);
        EXPECT_EQ(part.error(), row.expected);
    }
}

}  // namespace
