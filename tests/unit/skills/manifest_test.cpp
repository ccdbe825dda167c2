/*
 * Checks how SKILL.md text becomes a manifest, first from strings alone and then from folders on
 * disk. The parsing tests pin which diagnostic comes first for broken front matter, how YAML
 * values are converted, and the limits on names and lengths. The loading tests add what only a
 * file system can get wrong: links, pipes, mismatched folder names, size, and folders swapped
 * while they are being read. Two small helpers reduce a result to "ok" or its first message, so
 * most cases are a single string comparison.
 */
#include "skills/manifest.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "skills/manifest_rules.hpp"
#include "support/skill_tree.hpp"
#include "support/swapped_folder.hpp"
#include "support/temp_dir.hpp"

namespace {

using skills::parse_skill_markdown;

// Returns "ok" on success and an empty string for an error that carries no message, so neither can
// be mistaken for an expected diagnostic. The paths are made up, as parsing works on the text
// alone.
std::string first_diagnostic(std::string_view text) {
    auto parsed = parse_skill_markdown(text, "/s/x", "/s/x/SKILL.md", false);
    if (parsed) return "ok";
    return parsed.error().empty() ? "" : parsed.error().front();
}

// Only the first diagnostic is compared, so a row also fixes which check wins when a text is wrong
// in several ways, such as a duplicate name key.
TEST(SkillManifest, BadFrontMatterGivesItsDiagnostic) {
    struct Case {
        std::string text;
        std::string message;
    };
    // The opening line must be exactly three dashes: a trailing space or a fourth dash is refused,
    // while a lone "---" gets past the opening check and fails for want of a closing line.
    const std::string fm = "---\n";
    // Values are judged by their YAML type. An unquoted 123 or true is no string, a key with
    // nothing after it is null and not an empty string, and an explicit !!str tag is refused too.
    // Duplicate keys are caught inside nested mappings as well. The 501-character compatibility
    // value is one over its limit, as is the last row's file size.
    const std::vector<Case> cases = {
        {"", "YAML frontmatter is missing"},
        {"\n---\nname: a\n", "YAML frontmatter must start with ---"},
        {"--- \nname: a\n---\n", "YAML frontmatter must start with ---"},
        {"----\nname: a\n---\n", "YAML frontmatter must start with ---"},
        {"---", "YAML frontmatter closing --- is missing"},
        {fm + "name: a\ndescription: b\n", "YAML frontmatter closing --- is missing"},
        {fm + "name: a\nname: b\ndescription: c\n---\n", "YAML frontmatter is malformed or contains duplicate keys"},
        {fm + "name: [a\n---\n", "YAML frontmatter is malformed or contains duplicate keys"},
        {fm + "x:\n  k: 1\n  k: 2\nname: a\ndescription: b\n---\n",
         "YAML frontmatter is malformed or contains duplicate keys"},
        {fm + "---\n", "YAML frontmatter must be a mapping"},
        {fm + "- a\n- b\n---\n", "YAML frontmatter must be a mapping"},
        {fm + "1: x\nname: a\ndescription: b\n---\n", "frontmatter keys must be strings"},
        {fm + "description: b\n---\n", "required name is missing"},
        {fm + "name: a\n---\n", "required description is missing"},
        {fm + "name: 123\ndescription: b\n---\n", "required frontmatter field must be a string"},
        {fm + "name: !!str a\ndescription: b\n---\n", "required frontmatter field must be a string"},
        {fm + "name: a\ndescription: true\n---\n", "required frontmatter field must be a string"},
        {fm + "name: a\ndescription: b\nlicense:\n---\n", "optional frontmatter field must be a string"},
        {fm + "name: a\ndescription: b\nallowed-tools: [x]\n---\n", "optional frontmatter field must be a string"},
        {fm + "name: a\ndescription: b\nmetadata: x\n---\n", "metadata must be a string mapping"},
        {fm + "name: a\ndescription: b\nmetadata:\n---\n", "metadata must be a string mapping"},
        {fm + "name: a\ndescription: b\nmetadata:\n  k: 1\n---\n", "metadata must map strings to strings"},
        {fm + "name: a\ndescription: b\nx:\n  ? [1]\n  : v\n---\n", "extension metadata contains an unsupported YAML value"},
        {fm + "name: a\ndescription: b\nx:\n  ~: v\n---\n", "extension metadata contains an unsupported YAML value"},
        {fm + "name: A\ndescription: b\n---\n", "skill name is invalid"},
        {fm + "name: a\ndescription: '  '\n---\n", "skill description is invalid"},
        {fm + "name: a\ndescription: b\ncompatibility: '" + std::string(501, 'c') + "'\n---\n",
         "skill metadata is invalid"},
        {std::string(skills::kSkillMarkdownLimit + 1, 'x'), "SKILL.md exceeds the size limit"},
    };
    // Nonfatal expectations let every row run. The text is cut to 80 characters so that the
    // oversized row does not flood the failure output.
    for (const auto& c : cases) EXPECT_EQ(first_diagnostic(c.text), c.message) << c.text.substr(0, 80);
}

TEST(SkillManifest, ReadsFieldsMetadataExtensionsAndInstructions) {
    // Starts with a UTF-8 byte order mark and mixes CRLF and LF line ends. The quoted '1' must
    // stay a string as metadata requires, while the unquoted values under unknown keys become
    // typed extensions.
    const std::string text =
        "\xEF\xBB\xBF---\r\nname: pdf\r\ndescription: Reads PDFs\r\nlicense: MIT\r\ncompatibility: any\r\n"
        "allowed-tools: read_file\r\nmetadata:\n  b: '1'\n  a: two\nversion: 2\nlist: [x, y]\n"
        "nested: {k: 1.5, 3: true, t: ~}\n---\n\nHello\n---\nmore\n";
    auto parsed = parse_skill_markdown(text, "/s/pdf", "/s/pdf/SKILL.md", true);
    ASSERT_TRUE(parsed) << parsed.error().front();
    const auto& m = parsed->manifest;
    EXPECT_EQ(m.name, "pdf");
    EXPECT_EQ(m.description, "Reads PDFs");
    EXPECT_EQ(m.license, "MIT");
    EXPECT_EQ(m.compatibility, "any");
    EXPECT_EQ(m.allowed_tools, "read_file");
    // The file gives b before a; the map orders them by key.
    EXPECT_EQ(m.metadata, (std::map<std::string, std::string>{{"a", "two"}, {"b", "1"}}));
    ASSERT_EQ(m.extensions.size(), 3U);
    EXPECT_EQ(m.extensions.at("version"), json::Value(2));
    EXPECT_EQ(m.extensions.at("list"), json::Value(json::Array{json::Value("x"), json::Value("y")}));
    // Inside an extension the integer key 3 becomes the string "3" and ~ becomes null, although a
    // non-string key at the top level is refused.
    EXPECT_EQ(m.extensions.at("nested"),
              json::Value(json::Object{{"3", json::Value(true)}, {"k", json::Value(1.5)}, {"t", json::Value(nullptr)}}));
    // The text after the closing line is kept as it stands, including its leading blank line. The
    // second "---" belongs to the body, because only the first one after the opening closes the
    // front matter.
    EXPECT_EQ(parsed->instructions, "\nHello\n---\nmore\n");
    // These paths are built from the directory argument, which names no folder made by this test.
    EXPECT_EQ(parsed->resource_directories[0].path, "/s/pdf/scripts");
    EXPECT_EQ(parsed->resource_directories[2].path, "/s/pdf/assets");

    // Without the flag the field is absent, not an empty string, so a caller can tell "not asked
    // for" from "no body".
    auto without = parse_skill_markdown(text, "/s/pdf", "/s/pdf/SKILL.md", false);
    ASSERT_TRUE(without);
    EXPECT_FALSE(without->instructions.has_value());
}

TEST(SkillManifest, AliasBombsAndCyclesAreRefusedNotWalkedForever) {
    // a0 holds 10 items and each later level lists the previous one 10 times, so a9 stands for
    // 10^10 items in a text of only a few hundred characters. Expanding the aliases would exhaust
    // time or memory.
    std::string bomb = "---\nname: a\ndescription: b\na0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int i = 1; i < 10; ++i) {
        bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
        // Writes ten aliases to the level before; for i = 1 the line becomes "a1: &a1 [*a0, *a0,
        // ...]".
        for (int j = 0; j < 10; ++j) bomb += std::string(j ? ", " : "") + "*a" + std::to_string(i - 1);
        bomb += "]\n";
    }
    bomb += "---\n";
    EXPECT_EQ(first_diagnostic(bomb), "YAML frontmatter is malformed or contains duplicate keys");
    // Here the sequence contains itself, so walking it would never end, however small the text is.
    EXPECT_EQ(first_diagnostic("---\nname: a\ndescription: b\nc: &x [1, *x]\n---\n"),
              "YAML frontmatter is malformed or contains duplicate keys");
}

TEST(SkillManifest, NameRuleUsesUnicodeProperties) {
    // The small and capital Roman numerals share one general category, letter number, so category
    // alone cannot separate them. Their case properties do: ⅰ is accepted here and Ⅰ is refused
    // below.
    for (const char* name : {"a", "a-b", "x1", "\xC3\xA9", "\xD9\xA3", "\xE2\x85\xB0"}) {  // é, Arabic-Indic 3, ⅰ
        EXPECT_TRUE(skills::is_valid_skill_name(name)) << name;
        EXPECT_EQ(skills::display_skill_name(name), name);
    }
    // One character over the limit; the last line of this test shows that 64 still passes.
    const std::string long_name(65, 'a');
    for (const std::string& name : {std::string(), std::string("-a"), std::string("a-"), std::string("a--b"),
                                   std::string("A"), std::string("a_b"), std::string("a.b"), long_name,
                                   std::string("\xE2\x85\xA0"), std::string("a b")}) {  // Ⅰ uppercase numeral
        EXPECT_FALSE(skills::is_valid_skill_name(name)) << name;
        // A refused name is replaced as a whole, so none of its text reaches the display.
        EXPECT_EQ(skills::display_skill_name(name), "(invalid)");
    }
    EXPECT_TRUE(skills::is_valid_skill_name(std::string(64, 'a')));
}

TEST(SkillManifest, DescriptionAndCompatibilityBoundsCountCharacters) {
    // Validates a manifest built directly, without YAML, so the messages differ from those of the
    // parser for the same limits.
    auto check = [](std::string description, std::optional<std::string> compatibility) {
        records::SkillManifest m{.name = "a", .description = std::move(description)};
        m.compatibility = std::move(compatibility);
        auto valid = skills::validate_skill_manifest(m);
        return valid ? std::string("ok") : valid.error().display();
    };
    std::string desc1024;
    // Each é takes two bytes, so the text is 1024 characters but 2048 bytes. It passes only if
    // characters are counted, and one more letter then makes 1025.
    for (int i = 0; i < 1024; ++i) desc1024 += "\xC3\xA9";
    EXPECT_EQ(check(desc1024, std::nullopt), "ok");
    EXPECT_EQ(check(desc1024 + "x", std::nullopt), "SKILL.md description must be nonempty and at most 1024 characters");
    EXPECT_EQ(check("d", std::string(500, 'c')), "ok");
    EXPECT_EQ(check("d", std::string(501, 'c')),
              "skill content is invalid: optional metadata value is outside the allowed limits");
}

class SkillLoad : public ::testing::Test {
protected:
    // Must stay declared before root, whose initializer calls tmp.path(); members are initialized
    // in declaration order.
    test_support::TempDir tmp;
    std::filesystem::path root = tmp.path() / "skills";
    void SetUp() override { std::filesystem::create_directories(root); }

    // The instructions flag is exposed because a file has to be accepted or refused alike whether
    // or not its body is wanted.
    std::string load_message(const std::filesystem::path& folder, bool instructions = false) {
        auto loaded = skills::load_skill_directory(root, folder, records::SkillManagementScope::Workspace, instructions);
        return loaded ? "ok" : loaded.error().front();
    }
};

TEST_F(SkillLoad, LoadsAValidSkillAsALocalEntry) {
    const auto folder = test_support::write_skill(root, "pdf");
    auto loaded = skills::load_skill_directory(root, folder, records::SkillManagementScope::Workspace, true);
    ASSERT_TRUE(loaded) << loaded.error().front();
    // The id and skill root use the resolved path, so the expected values must be resolved too, in
    // case the temporary directory is itself reached through a link.
    const auto canonical = std::filesystem::canonical(folder);
    // The id joins scope, name, the word "local" and the folder path, so the same name in another
    // folder gets a different id.
    EXPECT_EQ(loaded->entry.id, "workspace:pdf:local:" + canonical.string());
    EXPECT_EQ(loaded->entry.trust, records::SkillTrust::NeedsReview);
    EXPECT_EQ(loaded->entry.skill_root, canonical);
    EXPECT_EQ(loaded->document.instructions, "Follow these steps.\n");
}

TEST_F(SkillLoad, RefusesUnsafeOrMismatchedFolders) {
    EXPECT_EQ(load_message(test_support::write_skill_file(root, "pdf", test_support::skill_markdown("pdf-tools"))),
              "skill name must match its directory name");
    // The root exists but is not below itself; a skill folder must lie strictly inside it.
    EXPECT_EQ(load_message(root), "skill directory is outside the approved root");
    EXPECT_EQ(load_message(root / "missing"), "skill directory is unavailable");
    std::filesystem::create_directories(root / "empty");
    EXPECT_EQ(load_message(root / "empty"), "SKILL.md is missing");

    const auto linked = root / "linked";
    std::filesystem::create_directories(linked);
    // The link's target is a valid skill file with the matching name, so the refusal can come only
    // from SKILL.md being a link.
    test_support::write_bytes(tmp.path() / "real.md", test_support::skill_markdown("linked"));
    std::filesystem::create_symlink(tmp.path() / "real.md", linked / "SKILL.md");
    EXPECT_EQ(load_message(linked), "SKILL.md must be a regular file");

    const auto folder_md = root / "dirmd";
    std::filesystem::create_directories(folder_md / "SKILL.md");
    EXPECT_EQ(load_message(folder_md), "SKILL.md must be a regular file");

    // A FIFO is looked at, never opened: opening one would wait for a writer.
    const auto pipe = root / "pipe";
    std::filesystem::create_directories(pipe);
    ASSERT_EQ(::mkfifo((pipe / "SKILL.md").c_str(), 0600), 0);
    EXPECT_EQ(load_message(pipe, false), "SKILL.md must be a regular file");
    EXPECT_EQ(load_message(pipe, true), "SKILL.md must be a regular file");

    // The byte 0xFF never occurs in valid UTF-8, so this must fail on encoding before the
    // description is considered.
    test_support::write_skill_file(root, "bad", "---\nname: bad\ndescription: \xFF\n---\n");
    EXPECT_EQ(load_message(root / "bad"), "SKILL.md is not valid UTF-8");
}

TEST_F(SkillLoad, AFolderSwappedForALinkOutsideOnceOpenedLeadsNowhere) {
    // The swap comes just before SKILL.md is opened, after its folder was:
    // the file comes from the folder that was opened (now moved aside).
    const auto folder = test_support::write_skill(root, "pdf");
    // The outside file has the same name and front matter a real skill would have, so it would
    // load without complaint. Only its body betrays it.
    test_support::write_skill_file(tmp.path() / "outside", "pdf",
                                   test_support::skill_markdown("pdf", "Does a thing.", "OUTSIDE\n"));
    // The swap object has to be alive during the load, which is why it is a named local and not a
    // temporary.
    const test_support::SwapBeforeOpening swap("SKILL.md", folder, tmp.path() / "outside" / "pdf");
    auto loaded = skills::load_skill_directory(root, folder, records::SkillManagementScope::Workspace, true);
    ASSERT_TRUE(loaded) << loaded.error().front();
    // Confirms that the swap took place; without this, the test could pass with the folder never
    // exchanged.
    EXPECT_TRUE(std::filesystem::is_symlink(folder));
    EXPECT_EQ(loaded->document.instructions, "Follow these steps.\n");
}

TEST_F(SkillLoad, ARootSwappedBackAndForthNeverYieldsOutsideInstructions) {
    const auto folder = test_support::write_skill(root, "pdf");
    test_support::write_skill_file(tmp.path() / "outside", "pdf",
                                   test_support::skill_markdown("pdf", "Does a thing.", "OUTSIDE\n"));
    // Here the root itself is exchanged, so the path to the skill may lead to either tree. A
    // failed load does not count as an outside read, because the lambda requires a loaded document
    // first.
    const int outside_reads =
        test_support::count_while_exchanging(root, tmp.path() / "outside", std::chrono::seconds(1), [&] {
            auto loaded = skills::load_skill_directory(root, folder, records::SkillManagementScope::Workspace, true);
            return loaded && loaded->document.instructions == "OUTSIDE\n";
        });
    EXPECT_EQ(outside_reads, 0);
}

TEST_F(SkillLoad, SizeBoundHoldsInBothModes) {
    std::string exact = test_support::skill_markdown("big");
    // Pads the body so that the whole file, front matter included, is exactly the limit; adding
    // "y" then makes it one byte too long.
    exact += std::string(skills::kSkillMarkdownLimit - exact.size(), 'x');
    test_support::write_skill_file(root, "big", exact);
    EXPECT_EQ(load_message(root / "big", false), "ok");
    EXPECT_EQ(load_message(root / "big", true), "ok");
    test_support::write_skill_file(root, "big", exact + "y");
    // The limit must also hold when the body is not wanted, even though the excess lies entirely
    // in the body.
    EXPECT_EQ(load_message(root / "big", false), "SKILL.md exceeds the size limit");
    EXPECT_EQ(load_message(root / "big", true), "SKILL.md exceeds the size limit");
}

TEST_F(SkillLoad, ByteOrderMarkAndCarriageReturnsAreAcceptedInBothModes) {
    // The opening "---" has to come first in the text, so the byte order mark must be skipped
    // before that check, and the carriage return must not count as part of the line.
    test_support::write_skill_file(root, "bom", "\xEF\xBB\xBF---\r\nname: bom\r\ndescription: d\r\n---\r\nbody\r\n");
    EXPECT_EQ(load_message(root / "bom", false), "ok");
    EXPECT_EQ(load_message(root / "bom", true), "ok");
}

TEST(SkillManifestText, DownloadedTextUsesItsOwnMessages) {
    // This entry point returns a single message and not a list, and words the encoding error
    // differently from the directory loader.
    EXPECT_EQ(skills::parse_skill_manifest_text("\xFF").error(), "SKILL.md is not UTF-8");
    EXPECT_EQ(skills::parse_skill_manifest_text("nope").error(), "YAML frontmatter must start with ---");
    // No folder is involved, so there is no directory name to compare with and any valid name is
    // accepted.
    auto ok = skills::parse_skill_manifest_text(test_support::skill_markdown("other-name"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->name, "other-name");
}

}  // namespace
