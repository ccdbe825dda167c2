// Skill records: the provenance file in both layouts and its reader, the
// management file, and the written-only views of skills and install/update
// outcomes. Expected texts are written out by hand, byte for byte.
#include "records/skill_records.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "support/read_outcome.hpp"

namespace {

using test_support::kOk;
using test_support::text_outcome;
using test_support::value_outcome;
using records::InstallProvenance;
using records::InstallResult;
using records::PersistedSkillState;
using records::SkillCatalogEntry;
using records::SkillCatalogStatus;
using records::SkillManagementScope;
using records::SkillManagementState;
using records::SkillManifest;
using records::SkillRecordError;
using records::SkillSource;
using records::SkillTrust;
using records::SkillVersion;
using records::UpdateResult;

// The expected texts of the write tests spell this value and the checksum out in full instead of
// using the constants, so a change here must be repeated in those literals.
constexpr std::string_view kCommit = "0123456789abcdef0123456789abcdef01234567";
constexpr std::string_view kChecksum = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The record that the default ProvenanceText describes. The two must be changed together, since
// the read tests compare one with the other. The members stand in declaration order, as designated
// initializers require, and that is also the order in which the writer puts them out.
InstallProvenance sample_provenance() {
    return InstallProvenance{
        .owner = "octo",
        .repository = "skills",
        .repository_url = "https://github.com/octo/skills",
        .requested_ref = "main",
        .commit_sha = std::string(kCommit),
        .skill_path = "skills/pdf",
        .installed_at_unix_secs = 1700000000,
        .skill_name = "pdf",
        .scope = SkillManagementScope::Workspace,
        .checksum_sha256 = std::string(kChecksum),
        .schema_version = 1,
        .trust = SkillTrust::NeedsReview,
    };
}

// A provenance file as members on their own lines (pretty layout), so that
// an error's line names the member and its column is short to count. Line 1
// is "{", member i is on line i + 2.
class ProvenanceText {
public:
    // Values are raw JSON, with their quotes included, so a test can put in a number, an object or
    // a null where a string belongs. The order of the members matters: array drops the keys and
    // relies on position alone, and the line numbers in the refusal tests are counted from it.
    ProvenanceText()
        : members_{
              {"owner", R"("octo")"},
              {"repository", R"("skills")"},
              {"repository_url", R"("https://github.com/octo/skills")"},
              {"requested_ref", R"("main")"},
              {"commit_sha", "\"" + std::string(kCommit) + "\""},
              {"skill_path", R"("skills/pdf")"},
              {"installed_at_unix_secs", "1700000000"},
              {"skill_name", R"("pdf")"},
              {"scope", R"("workspace")"},
              {"checksum_sha256", "\"" + std::string(kChecksum) + "\""},
              {"schema_version", "1"},
              {"trust", R"("needs_review")"},
          } {}

    // Replaces the value in place, so the member keeps its line. A key that is not in the list
    // changes nothing and raises no error, so a misspelled key leaves the text as it was.
    ProvenanceText& set(std::string_view key, std::string raw) {
        for (auto& [k, v] : members_) {
            if (k == key) v = std::move(raw);
        }
        return *this;
    }
    ProvenanceText& drop(std::string_view key) {
        std::erase_if(members_, [&](const auto& m) { return m.first == key; });
        return *this;
    }
    ProvenanceText& append(std::string key, std::string raw) {
        members_.emplace_back(std::move(key), std::move(raw));
        return *this;
    }
    // Lays the members out exactly as write_pretty does: two spaces of indent, a space after the
    // colon, and no newline at the end. ExtraKeyIsGoneAfterRewrite compares the two byte for byte,
    // so the layout cannot be changed here alone.
    [[nodiscard]] std::string text() const {
        std::string out = "{";
        for (std::size_t i = 0; i < members_.size(); ++i) {
            out += i == 0 ? "\n  \"" : ",\n  \"";
            out += members_[i].first + "\": " + members_[i].second;
        }
        return out + "\n}";
    }
    // The same members as one positional array, in their current order.
    [[nodiscard]] std::string array() const {
        // There is no white space in the array and it has a single line, so a column in it is
        // simply an offset plus one.
        std::string out = "[";
        for (std::size_t i = 0; i < members_.size(); ++i) out += (i == 0 ? "" : ",") + members_[i].second;
        return out + "]";
    }

private:
    // A list of pairs and not a map, because the tests need members in a chosen order and need the
    // same key twice.
    std::vector<std::pair<std::string, std::string>> members_;
};

// Adds the position in the words that the text reader uses. Value road messages carry no position
// and are written without this helper.
std::string column_message(std::string message, std::size_t line, std::size_t column) {
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// ---------------------------------------------------------------- provenance: writing

TEST(RecordsSkillProvenanceWrite, PrettyCompactAndGenericForms) {
    InstallProvenance p = sample_provenance();
    p.requested_ref = "release/\xC3\xBC-\"1\"\t";  // ü, quotes and a tab
    // The largest 64-bit value must be written digit for digit, which a detour through a double
    // would not allow.
    p.installed_at_unix_secs = std::numeric_limits<std::uint64_t>::max();

    // The quotes and the tab in requested_ref are escaped, while the slash and the two bytes of
    // the non-ASCII letter are written as they are.
    EXPECT_EQ(json::write_pretty(p),
              "{\n"
              "  \"owner\": \"octo\",\n"
              "  \"repository\": \"skills\",\n"
              "  \"repository_url\": \"https://github.com/octo/skills\",\n"
              "  \"requested_ref\": \"release/\xC3\xBC-\\\"1\\\"\\t\",\n"
              "  \"commit_sha\": \"0123456789abcdef0123456789abcdef01234567\",\n"
              "  \"skill_path\": \"skills/pdf\",\n"
              "  \"installed_at_unix_secs\": 18446744073709551615,\n"
              "  \"skill_name\": \"pdf\",\n"
              "  \"scope\": \"workspace\",\n"
              "  \"checksum_sha256\": \"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\",\n"
              "  \"schema_version\": 1,\n"
              "  \"trust\": \"needs_review\"\n"
              "}");

    // The same members in the same order, with the white space between tokens gone.
    EXPECT_EQ(json::write_compact(p),
              "{\"owner\":\"octo\",\"repository\":\"skills\",\"repository_url\":\"https://github.com/octo/skills\","
              "\"requested_ref\":\"release/\xC3\xBC-\\\"1\\\"\\t\","
              "\"commit_sha\":\"0123456789abcdef0123456789abcdef01234567\",\"skill_path\":\"skills/pdf\","
              "\"installed_at_unix_secs\":18446744073709551615,\"skill_name\":\"pdf\",\"scope\":\"workspace\","
              "\"checksum_sha256\":\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\","
              "\"schema_version\":1,\"trust\":\"needs_review\"}");

    // Inside a protocol result the keys come in byte order.
    EXPECT_EQ(json::write_compact(json::to_value(p)),
              "{\"checksum_sha256\":\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\","
              "\"commit_sha\":\"0123456789abcdef0123456789abcdef01234567\","
              "\"installed_at_unix_secs\":18446744073709551615,\"owner\":\"octo\",\"repository\":\"skills\","
              "\"repository_url\":\"https://github.com/octo/skills\","
              "\"requested_ref\":\"release/\xC3\xBC-\\\"1\\\"\\t\",\"schema_version\":1,\"scope\":\"workspace\","
              "\"skill_name\":\"pdf\",\"skill_path\":\"skills/pdf\",\"trust\":\"needs_review\"}");
}

// ---------------------------------------------------------------- provenance: reading

TEST(RecordsSkillProvenanceRead, BothLayoutsGiveTheSameRecord) {
    // The three texts are pretty, compact and positional. The compact one comes from the writer,
    // while the other two are put together by ProvenanceText and do not depend on it.
    const InstallProvenance p = sample_provenance();
    EXPECT_EQ(json::parse<InstallProvenance>(ProvenanceText().text()), p);
    EXPECT_EQ(json::parse<InstallProvenance>(json::write_compact(p)), p);
    EXPECT_EQ(json::parse<InstallProvenance>(ProvenanceText().array()), p);
}

TEST(RecordsSkillProvenanceRead, UserApprovedReadsAsTrustedAndIsRewrittenAsTrusted) {
    const std::string text = ProvenanceText().set("trust", R"("user_approved")").text();
    // Both roads go through one loop, which compiles because parse and read return the same type.
    // The parsed value is dereferenced unchecked, so the text must be valid JSON.
    for (auto read : {json::parse<InstallProvenance>(text), json::read<InstallProvenance>(*json::parse_value(text))}) {
        ASSERT_TRUE(read) << read.error().to_string();
        EXPECT_EQ(read->trust, SkillTrust::Trusted);
        // Checking only the end of the text is enough because trust is the last member written.
        // The older name is accepted on input but is not kept, so a file that held it changes when
        // it is saved.
        EXPECT_TRUE(json::write_compact(*read).ends_with(R"("trust":"trusted"})")) << json::write_compact(*read);
    }
    // An enum may also be given as an object with its name as the single key and null as the
    // value. The older name has to work in that form too.
    const auto object_form =
        json::parse<InstallProvenance>(ProvenanceText().set("trust", R"({"user_approved": null})").text());
    ASSERT_TRUE(object_form);
    EXPECT_EQ(object_form->trust, SkillTrust::Trusted);
}

TEST(RecordsSkillProvenanceRead, AcceptedVariations) {
    // The name is there only to tell in a failure message which case went wrong.
    struct Case {
        std::string name;
        std::string text;
        InstallProvenance expected;
    };
    const InstallProvenance base = sample_provenance();
    // Copies the base record and applies one change to the copy, so each expected record differs
    // from the sample only in what its case is about.
    auto with = [&](auto change) {
        InstallProvenance p = base;
        change(p);
        return p;
    };
    // Cases that expect base show input that may vary without altering the record. The key Owner
    // is skipped as unknown: it is neither taken for owner nor counted as a repeat of it. The
    // version 4294967295 is 2^32 - 1, the last value that fits, and the refusal table has its
    // neighbour 4294967296. No version is turned down for being unfamiliar.
    const std::vector<Case> cases = {
        {"scope as an object with a null member", ProvenanceText().set("scope", R"({"workspace": null})").text(), base},
        {"scope object with white space inside", ProvenanceText().set("scope", "{ \"global\" :\tnull }").text(),
         with([](auto& p) { p.scope = SkillManagementScope::Global; })},
        {"any schema version below 2^32", ProvenanceText().set("schema_version", "7").text(),
         with([](auto& p) { p.schema_version = 7; })},
        {"largest schema version", ProvenanceText().set("schema_version", "4294967295").text(),
         with([](auto& p) { p.schema_version = 4294967295U; })},
        {"largest install time", ProvenanceText().set("installed_at_unix_secs", "18446744073709551615").text(),
         with([](auto& p) { p.installed_at_unix_secs = std::numeric_limits<std::uint64_t>::max(); })},
        {"unknown keys of any type are skipped",
         ProvenanceText().append("note", R"({"a": [1, {"b": null}]})").append("Owner", "[true]").text(), base},
        {"members in another order", ProvenanceText().drop("owner").append("owner", R"("octo")").text(), base},
        {"escaped and non-ASCII text", ProvenanceText().set("skill_path", R"("a\/b\u00fc\"")").text(),
         with([](auto& p) { p.skill_path = "a/b\xC3\xBC\""; })},
    };
    // A refused case ends the test, as there is no record left to compare; a wrong record is
    // reported and the loop goes on.
    for (const Case& c : cases) {
        const auto read = json::parse<InstallProvenance>(c.text);
        ASSERT_TRUE(read) << c.name << ": " << read.error().to_string();
        EXPECT_EQ(*read, c.expected) << c.name;
    }
}

TEST(RecordsSkillProvenanceRead, ExtraKeyIsGoneAfterRewrite) {
    // The reader drops what it does not know, so reading a file and writing it again loses such
    // keys for good.
    const auto read =
        json::parse<InstallProvenance>(ProvenanceText().append("legacy_field", R"({"x": 1})").text());
    ASSERT_TRUE(read) << read.error().to_string();
    // This also ties the layout made by ProvenanceText to the one made by the real writer.
    EXPECT_EQ(json::write_pretty(*read), ProvenanceText().text());
    EXPECT_EQ(json::write_compact(*read).find("legacy_field"), std::string::npos);
}

// Line and column follow the JSON reader's rules: the column is that of the
// last byte read when the fault was found (the closing brace for a missing
// field, the end of a key for a duplicate, the end of a refused value).
TEST(RecordsSkillProvenanceRead, RefusalsOnTheTextRoad) {
    // The list names user_approved because it is still accepted on input, although no record is
    // written with it.
    const std::string trust_names = "one of `needs_review`, `trusted`, `user_approved`, `revoked`, `built_in`";
    struct Case {
        std::string name;
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"unknown trust name", ProvenanceText().set("trust", R"("approved")").text(),
         column_message("unknown variant `approved`, expected " + trust_names, 13, 21)},
        {"trust names are case-sensitive", ProvenanceText().set("trust", R"("Trusted")").text(),
         column_message("unknown variant `Trusted`, expected " + trust_names, 13, 20)},
        {"unknown scope name", ProvenanceText().set("scope", R"("Global")").text(),
         column_message("unknown variant `Global`, expected `global` or `workspace`", 10, 19)},
        {"scope object with a second member", ProvenanceText().set("scope", R"({"global": null, "x": 1})").text(),
         column_message("expected value", 10, 27)},
        {"scope object with a non-null member", ProvenanceText().set("scope", R"({"global": 1})").text(),
         column_message("invalid type: integer `1`, expected unit", 10, 23)},
        {"scope as a number", ProvenanceText().set("scope", "3").text(), column_message("expected value", 10, 12)},
        {"scope as null", ProvenanceText().set("scope", "null").text(), column_message("expected value", 10, 12)},
        {"trust as an empty object", ProvenanceText().set("trust", "{}").text(),
         column_message("expected value", 13, 13)},
        {"missing schema_version and trust", ProvenanceText().drop("schema_version").drop("trust").text(),
         column_message("missing field `schema_version`", 12, 1)},
        {"missing skill_path and trust", ProvenanceText().drop("skill_path").drop("trust").text(),
         column_message("missing field `skill_path`", 12, 1)},
        {"owner given twice", ProvenanceText().append("owner", R"("other")").text(),
         column_message("duplicate field `owner`", 14, 9)},
        {"schema version of 2^32", ProvenanceText().set("schema_version", "4294967296").text(),
         column_message("invalid value: integer `4294967296`, expected u32", 12, 30)},
        {"schema version with a fraction", ProvenanceText().set("schema_version", "1.5").text(),
         column_message("invalid type: floating point `1.5`, expected u32", 12, 23)},
        {"schema version with an exponent", ProvenanceText().set("schema_version", "1e2").text(),
         column_message("invalid type: floating point `100.0`, expected u32", 12, 23)},
        {"negative install time", ProvenanceText().set("installed_at_unix_secs", "-1").text(),
         column_message("invalid value: integer `-1`, expected u64", 8, 30)},
        {"install time as a string", ProvenanceText().set("installed_at_unix_secs", R"("1")").text(),
         column_message("invalid type: string \"1\", expected u64", 8, 31)},
        {"owner as a number", ProvenanceText().set("owner", "5").text(),
         column_message("invalid type: integer `5`, expected a string", 2, 12)},
        {"owner as null", ProvenanceText().set("owner", "null").text(),
         column_message("invalid type: null, expected a string", 2, 15)},
        {"not an object", R"("x")",
         column_message("invalid type: string \"x\", expected struct InstallProvenance", 1, 3)},
        {"text after the object", ProvenanceText().text() + " x", column_message("trailing characters", 14, 3)},
        {"empty text", "", column_message("EOF while parsing a value", 1, 0)},
    };
    for (const Case& c : cases) EXPECT_EQ(text_outcome<InstallProvenance>(c.text), c.expected) << c.name;
}

TEST(RecordsSkillProvenanceRead, PositionalForm) {
    // A named object is used here because drop changes it in place and the text is needed for both
    // the message and its length.
    ProvenanceText short_text;
    short_text.drop("trust");
    const std::string eleven = short_text.array();
    // The missing element is noticed at the closing bracket. The text is ASCII on one line, so the
    // bracket's column equals the length of the text.
    EXPECT_EQ(text_outcome<InstallProvenance>(eleven),
              column_message("invalid length 11, expected struct InstallProvenance with 12 elements", 1,
                             eleven.size()));
    EXPECT_EQ(value_outcome<InstallProvenance>(eleven),
              "invalid length 11, expected struct InstallProvenance with 12 elements");

    // On the text road an element past the twelfth is text the record does
    // not take, reported where that element starts.
    const std::string thirteen = ProvenanceText().append("extra", R"("x")").array();
    // Since rfind counts from 0 and columns from 1, the offset needs the added one. The search
    // runs from the end, where the surplus element stands.
    EXPECT_EQ(text_outcome<InstallProvenance>(thirteen),
              column_message("trailing characters", 1, thirteen.rfind(R"("x")") + 1));
    // On this road the whole array is known before the record is read, so the message can give its
    // full length of 13.
    EXPECT_EQ(value_outcome<InstallProvenance>(thirteen), "invalid length 13, expected fewer elements in array");

    EXPECT_EQ(value_outcome<InstallProvenance>(ProvenanceText().array()), kOk);
}

TEST(RecordsSkillProvenanceRead, RefusalsOnTheValueRoad) {
    struct Case {
        std::string name;
        std::string text;
        std::string expected;
    };
    // For scope the two roads word the same fault differently. The text reader stops at an
    // unexpected byte and says "expected value", whereas this one has the finished value and can
    // name its type or say that the map has too many keys. A change to one reader's wording
    // therefore does not carry over to the other table.
    const std::vector<Case> cases = {
        {"scope object with a second member", ProvenanceText().set("scope", R"({"global": null, "x": 1})").text(),
         "invalid value: map, expected map with a single key"},
        {"scope as a number", ProvenanceText().set("scope", "3").text(),
         "invalid type: integer `3`, expected string or map"},
        {"missing trust", ProvenanceText().drop("trust").text(), "missing field `trust`"},
        {"not an object", "true", "invalid type: boolean `true`, expected struct InstallProvenance"},
    };
    for (const Case& c : cases) EXPECT_EQ(value_outcome<InstallProvenance>(c.text), c.expected) << c.name;
}

// ---------------------------------------------------------------- management file

TEST(RecordsSkillManagementState, WrittenCompactWithSkillsInByteOrderAndNullsKept) {
    // The skills are added in an order that is not the expected one, so the test would notice a
    // container that kept insertion order. By bytes, capital A comes before small a, then z, and
    // the accented name comes last because its first byte is C3.
    SkillManagementState state;
    state.skills["zeta"] = PersistedSkillState{.enabled = false};
    state.skills["\xC3\xA9t\xC3\xA9"] = PersistedSkillState{.enabled = true, .trust = SkillTrust::Revoked};
    state.skills["alpha"] =
        PersistedSkillState{.enabled = true, .trust = SkillTrust::Trusted, .reviewed_checksum = std::string(kChecksum)};
    // A default entry is enabled, with no trust and no reviewed checksum, and those two are
    // written as null instead of being left out.
    state.skills["Alpha"] = PersistedSkillState{};

    EXPECT_EQ(json::write_compact(state),
              "{\"schema_version\":1,\"skills\":{"
              "\"Alpha\":{\"enabled\":true,\"trust\":null,\"reviewed_checksum\":null},"
              "\"alpha\":{\"enabled\":true,\"trust\":\"trusted\",\"reviewed_checksum\":"
              "\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"},"
              "\"zeta\":{\"enabled\":false,\"trust\":null,\"reviewed_checksum\":null},"
              "\"\xC3\xA9t\xC3\xA9\":{\"enabled\":true,\"trust\":\"revoked\",\"reviewed_checksum\":null}}}");
    // The skills member is written even when it is empty, although the reader does not insist on
    // it.
    EXPECT_EQ(json::write_compact(SkillManagementState{}), R"({"schema_version":1,"skills":{}})");
}

TEST(RecordsSkillManagementState, LenientEntriesAndOptionalSkills) {
    struct Case {
        std::string name;
        std::string text;
        SkillManagementState expected;
    };
    // Builds a state with the default schema version and a single skill named pdf, which is all
    // that the cases with an entry need.
    const auto one = [](PersistedSkillState entry) {
        SkillManagementState s;
        s.skills.emplace("pdf", entry);
        return s;
    };
    // A skill that is listed without an enabled member counts as enabled, so leaving the member
    // out is not the same as false. Version 2 is accepted here: whoever loads the file must check
    // the version, since a successful read says nothing about it.
    const std::vector<Case> cases = {
        {"no skills member", R"({"schema_version":1})", SkillManagementState{}},
        {"an empty entry is enabled with nothing recorded", R"({"schema_version":1,"skills":{"pdf":{}}})",
         one(PersistedSkillState{.enabled = true})},
        {"nulls read as absent",
         R"({"schema_version":1,"skills":{"pdf":{"enabled":false,"trust":null,"reviewed_checksum":null}}})",
         one(PersistedSkillState{.enabled = false})},
        {"user_approved reads as trusted", R"({"schema_version":1,"skills":{"pdf":{"trust":"user_approved"}}})",
         one(PersistedSkillState{.trust = SkillTrust::Trusted})},
        {"unknown keys skipped at both levels",
         R"({"note":[1],"schema_version":1,"skills":{"pdf":{"x":{"y":2},"reviewed_checksum":"abc"}}})",
         one(PersistedSkillState{.reviewed_checksum = "abc"})},
        {"the mapping leaves the version check to the loader", R"({"schema_version":2})",
         SkillManagementState{.schema_version = 2}},
    };
    for (const Case& c : cases) {
        const auto read = json::parse<SkillManagementState>(c.text);
        ASSERT_TRUE(read) << c.name << ": " << read.error().to_string();
        EXPECT_EQ(*read, c.expected) << c.name;
    }

    // Rewriting fills in the members that the input left out and replaces the older trust name, so
    // the output is longer than what was read.
    const auto approved =
        json::parse<SkillManagementState>(R"({"schema_version":1,"skills":{"pdf":{"trust":"user_approved"}}})");
    ASSERT_TRUE(approved);
    EXPECT_EQ(json::write_compact(*approved),
              R"({"schema_version":1,"skills":{"pdf":{"enabled":true,"trust":"trusted","reviewed_checksum":null}}})");
}

TEST(RecordsSkillManagementState, Refusals) {
    struct Case {
        std::string name;
        std::string text;
        std::string expected;
    };
    // An entry may omit enabled but may not set it to null, unlike trust and reviewed_checksum.
    // The column 49 is the last byte of that null, which fills 46 to 49. The list given for skills
    // is refused at 29, the colon, because the wrong type is seen before the bracket is consumed.
    const std::vector<Case> cases = {
        {"missing schema_version", R"({"skills":{}})", "missing field `schema_version` at line 1 column 13"},
        {"schema_version given twice", R"({"schema_version":1,"schema_version":1})",
         "duplicate field `schema_version` at line 1 column 36"},
        {"enabled given twice", R"({"schema_version":1,"skills":{"a":{"enabled":true,"enabled":true}}})",
         "duplicate field `enabled` at line 1 column 59"},
        {"enabled as null", R"({"schema_version":1,"skills":{"a":{"enabled":null}}})",
         "invalid type: null, expected a boolean at line 1 column 49"},
        {"unknown trust", R"({"schema_version":1,"skills":{"a":{"trust":"ok"}}})",
         "unknown variant `ok`, expected one of `needs_review`, `trusted`, `user_approved`, `revoked`, `built_in` "
         "at line 1 column 47"},
        {"text after the object", R"({"schema_version":1} {})", "trailing characters at line 1 column 22"},
        {"skills as a list", R"({"schema_version":1,"skills":[]})",
         "invalid type: sequence, expected a map at line 1 column 29"},
    };
    for (const Case& c : cases) EXPECT_EQ(text_outcome<SkillManagementState>(c.text), c.expected) << c.name;
}

// ---------------------------------------------------------------- written-only views

std::string value_text(const json::Value& v) { return json::write_compact(v); }

// Turns a failed view into text as well, so a table can hold failures and successes in one column
// of expected strings. It shares its name with the overload for plain values, and the argument's
// type selects between them.
std::string value_text(const std::expected<json::Value, SkillRecordError>& v) {
    return v ? json::write_compact(*v) : "error: " + std::string(records::to_string(v.error()));
}

// The byte FF does not occur in valid UTF-8, so this path cannot be written as JSON text
// unchanged.
constexpr std::string_view kBadUtf8Path = "/skills/bad\xFF" "name";

TEST(RecordsSkillViews, SourceKinds) {
    struct Case {
        std::string name;
        SkillSource source;
        std::string expected;
    };
    // The positional initializer of the GitHub source gives repository, subdirectory and revision,
    // while the output is in byte order and has revision before subdirectory. Both are strings, so
    // mixing them up would compile and show only in the expected text.
    const std::vector<Case> cases = {
        {"local", SkillSource{SkillSource::Local{"/w/.agents/skills/pdf"}},
         R"({"kind":"local","root":"/w/.agents/skills/pdf"})"},
        {"git_hub", SkillSource{SkillSource::GitHub{"octo/skills", "skills/pdf", std::string(kCommit)}},
         R"({"kind":"git_hub","repository":"octo/skills",)"
         R"("revision":"0123456789abcdef0123456789abcdef01234567","subdirectory":"skills/pdf"})"},
        {"built_in", SkillSource{SkillSource::BuiltIn{"core"}}, R"({"kind":"built_in","package":"core"})"},
        {"local root with non-ASCII text", SkillSource{SkillSource::Local{"/h/\xC3\xA9t\xC3\xA9"}},
         "{\"kind\":\"local\",\"root\":\"/h/\xC3\xA9t\xC3\xA9\"}"},
        {"local root that is not UTF-8", SkillSource{SkillSource::Local{std::string(kBadUtf8Path)}},
         "error: path contains invalid UTF-8 characters"},
    };
    // source_value is the road that can fail: it reports a bad path instead of altering it. The
    // plain to_value below replaces the bad byte with U+FFFD, the bytes EF BF BD, so the path it
    // shows no longer names the same directory.
    for (const Case& c : cases) EXPECT_EQ(value_text(records::source_value(c.source)), c.expected) << c.name;

    // The bare codec cannot fail; it never lets bytes that are not UTF-8 out.
    EXPECT_EQ(value_text(json::to_value(SkillSource{SkillSource::Local{std::string(kBadUtf8Path)}})),
              "{\"kind\":\"local\",\"root\":\"/skills/bad\xEF\xBF\xBDname\"}");
}

TEST(RecordsSkillViews, VersionAndManifestOmissions) {
    // A version writes its missing members as null, whereas a manifest leaves its unset ones out,
    // as the next checks show. A client has to treat the two views differently.
    EXPECT_EQ(value_text(json::to_value(SkillVersion{})), R"({"manifest":null,"source_revision":null})");
    EXPECT_EQ(value_text(json::to_value(SkillVersion{.manifest = "1.0", .source_revision = std::string(kCommit)})),
              R"({"manifest":"1.0","source_revision":"0123456789abcdef0123456789abcdef01234567"})");

    EXPECT_EQ(value_text(json::to_value(SkillManifest{.name = "pdf", .description = "Reads PDFs"})),
              R"({"description":"Reads PDFs","name":"pdf"})");

    // Metadata and the nested extension are filled in reverse order on purpose of the check: the
    // output must be sorted at each level, with a before z and a before b. The tags array keeps
    // its own order, since only keys are sorted.
    SkillManifest full{
        .name = "pdf",
        .description = "Reads PDFs",
        .license = "MIT",
        .compatibility = "linux",
        .metadata = {{"z", "last"}, {"a", "first"}},
        .allowed_tools = "read_file",
        .extensions = {{"tags", json::Array{"x", 1}}, {"nested", json::Object{{"b", true}, {"a", nullptr}}}},
    };
    EXPECT_EQ(value_text(json::to_value(full)),
              R"({"allowed_tools":"read_file","compatibility":"linux","description":"Reads PDFs",)"
              R"("extensions":{"nested":{"a":null,"b":true},"tags":["x",1]},"license":"MIT",)"
              R"("metadata":{"a":"first","z":"last"},"name":"pdf"})");
}

// Status, trust and enabled are set independently: this entry is trusted and yet both disabled and
// overridden. The license and the version are filled in although the list view does not show them,
// so the view test also proves that they stay out.
SkillCatalogEntry sample_entry() {
    return SkillCatalogEntry{
        .id = "workspace:pdf:github:octo/skills:skills/pdf@" + std::string(kCommit),
        .manifest = SkillManifest{.name = "pdf", .description = "Reads PDFs", .license = "MIT"},
        .skill_root = "/w/.agents/skills/pdf",
        .version = SkillVersion{.source_revision = std::string(kCommit)},
        .source = SkillSource{SkillSource::GitHub{"octo/skills", "skills/pdf", std::string(kCommit)}},
        .scope = SkillManagementScope::Workspace,
        .enabled = false,
        .trust = SkillTrust::Trusted,
        .status = SkillCatalogStatus::Overridden,
    };
}

TEST(RecordsSkillViews, CatalogListView) {
    SkillCatalogEntry entry = sample_entry();
    // Compatibility is not set in this manifest, and the list view writes it as null. The
    // manifest's own view would omit the key.
    EXPECT_EQ(value_text(records::list_view_value(entry)),
              R"({"compatibility":null,"description":"Reads PDFs","enabled":false,)"
              R"("id":"workspace:pdf:github:octo/skills:skills/pdf@0123456789abcdef0123456789abcdef01234567",)"
              R"("name":"pdf","scope":"workspace","skill_root":"/w/.agents/skills/pdf",)"
              R"("source":{"kind":"git_hub","repository":"octo/skills",)"
              R"("revision":"0123456789abcdef0123456789abcdef01234567","subdirectory":"skills/pdf"},)"
              R"("status":"overridden","trust":"trusted"})");

    // The entry is changed after the first check, so what follows tests the other branch of each
    // changed member: a compatibility that is set, the active status and a local source.
    entry.manifest.compatibility = "linux";
    entry.status = SkillCatalogStatus::Active;
    entry.source = SkillSource{SkillSource::Local{"/g/pdf"}};
    entry.skill_root = "/g/pdf";
    const auto with_compat = records::list_view_value(entry);
    ASSERT_TRUE(with_compat);
    // The result of find is dereferenced without a check, so a key looked up here must be one that
    // the view writes.
    EXPECT_EQ(value_text(*with_compat->find("compatibility")), R"("linux")");
    EXPECT_EQ(value_text(*with_compat->find("status")), R"("active")");
    EXPECT_EQ(value_text(*with_compat->find("source")), R"({"kind":"local","root":"/g/pdf"})");
}

TEST(RecordsSkillViews, CatalogListViewRefusesPathsThatAreNotUtf8) {
    // Each entry has exactly one bad path, the first in its root and the second in its source.
    // With both in one entry, a missing check on either would go unnoticed.
    SkillCatalogEntry bad_root = sample_entry();
    bad_root.skill_root = std::string(kBadUtf8Path);
    SkillCatalogEntry bad_source = sample_entry();
    bad_source.source = SkillSource{SkillSource::Local{std::string(kBadUtf8Path)}};
    for (const SkillCatalogEntry& entry : {bad_root, bad_source}) {
        const auto v = records::list_view_value(entry);
        // The error may be read only when there is no value, so this check has to come first and
        // end the test if it fails.
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error(), SkillRecordError::PathNotUtf8);
    }
}

TEST(RecordsSkillViews, InstallAndUpdateResults) {
    const InstallProvenance p = sample_provenance();
    // The provenance inside a result is expected in two forms: sorted when the result goes through
    // a generic value, in declaration order when it is written directly. Both are taken from the
    // provenance writer, whose exact output is pinned by the write test above.
    const std::string sorted = value_text(json::to_value(p));
    const std::string declared = json::write_compact(p);

    struct Case {
        std::string name;
        json::Value value;
        std::string expected;
    };
    // The outcome is the single key of the outer object and keeps its capital letters, unlike the
    // enum names elsewhere. The provenance sits directly under Installed and AlreadyUpToDate, but
    // under source or provenance in the outcomes that carry a second member. When it is absent,
    // source is null and not left out.
    const std::vector<Case> values = {
        {"installed", json::to_value(InstallResult{InstallResult::Installed{p}}), R"({"Installed":)" + sorted + "}"},
        {"already installed with provenance",
         json::to_value(InstallResult{InstallResult::AlreadyInstalled{SkillManagementScope::Global, p}}),
         R"({"AlreadyInstalled":{"scope":"global","source":)" + sorted + "}}"},
        {"already installed without provenance",
         json::to_value(InstallResult{InstallResult::AlreadyInstalled{SkillManagementScope::Workspace, std::nullopt}}),
         R"({"AlreadyInstalled":{"scope":"workspace","source":null}})"},
        {"updated", json::to_value(UpdateResult{UpdateResult::Updated{"abc", p}}),
         R"({"Updated":{"previous_commit_sha":"abc","provenance":)" + sorted + "}}"},
        {"already up to date", json::to_value(UpdateResult{UpdateResult::AlreadyUpToDate{p}}),
         R"({"AlreadyUpToDate":)" + sorted + "}"},
    };
    for (const Case& c : values) EXPECT_EQ(value_text(c.value), c.expected) << c.name;

    // Written directly, members keep declaration order.
    EXPECT_EQ(json::write_compact(InstallResult{InstallResult::Installed{p}}), R"({"Installed":)" + declared + "}");
    // In these two members both orders happen to agree for the outer keys; the difference shows
    // inside the provenance.
    EXPECT_EQ(json::write_compact(UpdateResult{UpdateResult::Updated{"abc", p}}),
              R"({"Updated":{"previous_commit_sha":"abc","provenance":)" + declared + "}}");
    EXPECT_EQ(json::write_compact(UpdateResult{UpdateResult::AlreadyUpToDate{p}}),
              R"({"AlreadyUpToDate":)" + declared + "}");
    // With no provenance to embed, the direct form is the same text as the sorted one.
    EXPECT_EQ(json::write_compact(
                  InstallResult{InstallResult::AlreadyInstalled{SkillManagementScope::Global, std::nullopt}}),
              R"({"AlreadyInstalled":{"scope":"global","source":null}})");
}

// ---------------------------------------------------------------- round trips

// Generates values with the texts that stress a writer: escapes, control
// characters, the solidus, non-ASCII of every UTF-8 length, empty texts, and
// the ends of each integer range.
class Generator {
public:
    explicit Generator(std::uint64_t seed) : rng_(seed) {}

    // Joins 0 to 8 pieces. Each piece is complete UTF-8, so the joined text is valid too and must
    // come back unchanged.
    std::string text() {
        // The piece with u0041 is six ordinary characters starting with a backslash. If the writer
        // failed to escape that backslash, the text would read back as the letter A.
        static constexpr std::string_view kPieces[] = {
            "a", "Z", "0", " ", "\"", "\\", "/", "\n", "\t", "\r", "\x01", "\x1f", "\x7f",
            "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9D\x84\x9E", "\\u0041", "-", "_", "{}",
        };
        std::string out;
        const std::size_t n = pick(9);
        for (std::size_t i = 0; i < n; ++i) out += kPieces[pick(std::size(kPieces))];
        return out;
    }
    // One draw in four gives 0, one in four the maximum, and the remaining half a full random
    // number.
    std::uint64_t u64() {
        switch (pick(4)) {
            case 0: return 0;
            case 1: return std::numeric_limits<std::uint64_t>::max();
            default: return rng_();
        }
    }
    // Keeping the low 32 bits maps the two ends onto the ends of the smaller range: 0 stays 0, and
    // the 64-bit maximum becomes 4294967295.
    std::uint32_t u32() { return static_cast<std::uint32_t>(u64()); }
    bool flag() { return pick(2) == 1; }
    SkillManagementScope scope() {
        return pick(2) == 0 ? SkillManagementScope::Global : SkillManagementScope::Workspace;
    }
    SkillTrust trust() {
        // The name user_approved has no entry here because it reads as Trusted and so is no
        // separate value to generate. A new trust value must be added to this list to be covered.
        static constexpr SkillTrust kAll[] = {SkillTrust::NeedsReview, SkillTrust::Trusted, SkillTrust::Revoked,
                                              SkillTrust::BuiltIn};
        return kAll[pick(std::size(kAll))];
    }
    // Returns no value about one time in three. The maker runs only when a value is wanted, so the
    // number of draws differs from call to call.
    template <class T, class Make>
    std::optional<T> maybe(Make make) {
        if (pick(3) == 0) return std::nullopt;
        return make();
    }

    // The initializer is positional and most members are strings, so a reordering of the record's
    // members could still compile and fill the wrong ones. Compare this list with the declaration
    // after a change there.
    InstallProvenance provenance() {
        return InstallProvenance{text(), text(),   text(), text(),  text(),   text(),
                                 u64(),  text(),   scope(), text(), u32(),    trust()};
    }
    PersistedSkillState entry() {
        return PersistedSkillState{flag(), maybe<SkillTrust>([&] { return trust(); }),
                                   maybe<std::string>([&] { return text(); })};
    }
    // Generated names can repeat, the empty one in particular, and a later entry then replaces the
    // earlier. The state thus holds at most four skills and sometimes fewer than were drawn.
    SkillManagementState state() {
        SkillManagementState s{.schema_version = u32(), .skills = {}};
        const std::size_t n = pick(5);
        for (std::size_t i = 0; i < n; ++i) s.skills.insert_or_assign(text(), entry());
        return s;
    }

private:
    // Gives an index from 0 to n - 1, so n must be greater than 0; the arrays and constants passed
    // in satisfy that.
    std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
    std::mt19937_64 rng_;
};

// The text with the white space between tokens removed: what is left of a
// pretty text must be the compact text, members in the same order.
std::string without_layout_space(std::string_view text) {
    std::string out;
    // Spaces inside a string belong to the data and must survive, so the scan has to know whether
    // it is within quotes.
    bool in_string = false;
    // Set for the one character after a backslash. It keeps an escaped quote from ending the
    // string, and it makes the second of two backslashes plain, so that a quote after the pair
    // does end it.
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == ' ' || c == '\n') {
            // Spaces and newlines are the only white space that the pretty layout puts between
            // tokens. For example, a key, a colon, a space and 1 become the key, the colon and 1.
            continue;
        } else if (c == '"') {
            in_string = true;
        }
        out += c;
    }
    return out;
}

// Every road a stored record takes: pretty and compact text back through the
// text reader, and the generic value back through the value reader.
template <class T>
void expect_round_trips(const T& original, std::size_t iteration) {
    // Both texts are made before any check, so they can be printed in the failure messages and
    // compared with each other at the end.
    const std::string pretty = json::write_pretty(original);
    const std::string compact = json::write_compact(original);
    const auto from_pretty = json::parse<T>(pretty);
    const auto from_compact = json::parse<T>(compact);
    const auto from_value = json::read<T>(json::to_value(original));
    // The results are dereferenced below, so the three reads must be known to have succeeded. A
    // failed ASSERT leaves this helper but not the test that called it.
    ASSERT_TRUE(from_pretty) << iteration << ": " << from_pretty.error().to_string() << "\n" << pretty;
    ASSERT_TRUE(from_compact) << iteration << ": " << from_compact.error().to_string() << "\n" << compact;
    ASSERT_TRUE(from_value) << iteration << ": " << from_value.error().to_string();
    EXPECT_EQ(*from_pretty, original) << iteration << "\n" << pretty;
    EXPECT_EQ(*from_compact, original) << iteration << "\n" << compact;
    EXPECT_EQ(*from_value, original) << iteration;
    // Reading both texts back would not notice members in a different order, since the reader
    // accepts any order. This comparison does.
    EXPECT_EQ(without_layout_space(pretty), compact) << iteration;
}

TEST(RecordsSkillRoundTrip, GeneratedStoredRecordsReadBackEqual) {
    // The seed is fixed so that a failure can be repeated. The three kinds of record share one
    // generator, so a change to the draws of one also changes the others.
    Generator gen(0x5eed'5ca1ab1eULL);
    for (std::size_t i = 0; i < 300; ++i) {
        expect_round_trips(gen.provenance(), i);
        expect_round_trips(gen.entry(), i);
        expect_round_trips(gen.state(), i);
        // Stops the loop once a read has been refused, so that the same fault is not reported
        // hundreds of times. Plain mismatches are not fatal and do not end it.
        if (testing::Test::HasFatalFailure()) return;
    }
}

}  // namespace
