// The selections other subsystems run over lists they hold: which entries a
// skill target names, which tree paths are skill manifests, and the journals
// of a list of sessions.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "json/json.hpp"
#include "session/selection.hpp"
#include "session/store.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using records::SkillCatalogEntry;
using records::SkillCatalogStatus;
using records::SkillManagementScope;
using records::TreeEntry;

// ---------------------------------------------------------------- catalog targets

SkillCatalogEntry entry(std::string id, std::string name, SkillManagementScope scope, SkillCatalogStatus status,
                        std::string root) {
    // Enabled flag, trust and description are the same for every entry, so a difference in what
    // gets selected can only come from id, name, scope, status or root.
    return SkillCatalogEntry{.id = std::move(id),
                             .manifest = {.name = std::move(name), .description = "d"},
                             .skill_root = std::move(root),
                             .scope = scope,
                             .enabled = false,
                             .trust = records::SkillTrust::Trusted,
                             .status = status};
}

// The entries overlap on purpose: id "lint" with name "lint" occurs once in Workspace and twice in
// Global, and "other" shares only its name with them. Each root is used once, so a root is enough
// to tell which entry was selected.
std::vector<SkillCatalogEntry> catalog() {
    using enum SkillManagementScope;
    return {
        entry("lint", "lint", Workspace, SkillCatalogStatus::Active, "/w/lint"),
        entry("lint", "lint", Global, SkillCatalogStatus::Overridden, "/g/lint"),
        entry("fmt", "Format", Global, SkillCatalogStatus::Active, "/g/fmt"),
        entry("lint", "lint", Global, SkillCatalogStatus::Active, "/g2/lint"),
        entry("other", "lint", Global, SkillCatalogStatus::Active, "/g/other"),
    };
}

TEST(SessionSelectionCatalogTargets, MatchesScopeNameAndIdExactly) {
    using enum SkillManagementScope;
    // A target is given as id, then name, then scope; swapping the first two would still compile,
    // since both are text.
    struct Case {
        std::string_view what;
        protocol::SkillManagementTarget target;
        std::vector<std::string> roots;  // the selected entries, by skill root
    };
    // Each near miss changes one part of a target that would otherwise match. For example,
    // {"other", "lint", Global} gives only /g/other: the two Global entries with id "lint" share
    // its name and scope but fail on the id. The first case gives two roots, so duplicates are
    // kept and an overridden entry counts as much as an active one.
    const std::vector<Case> cases = {
        {"active and overridden both, in catalog order", {"lint", "lint", Global}, {"/g/lint", "/g2/lint"}},
        {"the other scope is not the same skill", {"lint", "lint", Workspace}, {"/w/lint"}},
        {"name and id from the other scope only", {"fmt", "Format", Workspace}, {}},
        {"letter case of the name matters", {"fmt", "format", Global}, {}},
        {"letter case of the id matters", {"FMT", "Format", Global}, {}},
        {"nothing is trimmed", {"fmt", "Format ", Global}, {}},
        {"the id must match as well as the name", {"other", "lint", Global}, {"/g/other"}},
        {"the name must match as well as the id", {"other", "other", Global}, {}},
    };
    for (const Case& c : cases) {
        // The roots are compared as whole vectors, so a wrong order or an extra entry fails the
        // case just as a missing one does.
        const auto selected = session::select_target_catalog_entries(catalog(), c.target);
        std::vector<std::string> roots;
        for (const auto& s : selected) roots.push_back(s.skill_root.string());
        EXPECT_EQ(roots, c.roots) << c.what;
    }
}

TEST(SessionSelectionCatalogTargets, SelectedEntryKeepsEverythingButItsStatus) {
    const auto selected = session::select_target_catalog_entries(
        catalog(), protocol::SkillManagementTarget{"lint", "lint", SkillManagementScope::Workspace});
    // Stops the test here when nothing was selected, because front() on an empty vector is
    // undefined.
    ASSERT_EQ(selected.size(), 1u);
    // The result is a type of its own, compared as a whole, so a field lost or altered on the way
    // from the catalog entry shows up here.
    const session::TargetedCatalogEntry expected{
        .id = "lint",
        .manifest = {.name = "lint", .description = "d"},
        .skill_root = "/w/lint",
        .scope = SkillManagementScope::Workspace,
        .enabled = false,
        .trust = records::SkillTrust::Trusted,
    };
    EXPECT_EQ(selected.front(), expected);
}

TEST(SessionSelectionCatalogTargets, EmptyCatalogSelectsNothing) {
    EXPECT_TRUE(session::select_target_catalog_entries({}, {"a", "a", SkillManagementScope::Global}).empty());
}

// ---------------------------------------------------------------- skill manifests

TEST(SessionSelectionSkillManifests, PathsEndingInTheManifestName) {
    struct Case {
        std::string path;
        bool selected;
    };
    // The name has to be the whole last path component, in exact letter case. "skills/MYSKILL.md"
    // ends in the right characters but its last component is longer, and "skills/SKILL.md/" has
    // nothing after its final slash, so neither is selected.
    const std::vector<Case> cases = {
        {"SKILL.md", true},
        {"/SKILL.md", true},
        {"skills/lint/SKILL.md", true},
        {"a/SKILL.md", true},
        {"skill.md", false},
        {"SKILL.MD", false},
        {"skills/lint/skill.md", false},
        {"MYSKILL.md", false},
        {"skills/MYSKILL.md", false},
        {"SKILL.mdx", false},
        {"SKILL.md/readme.txt", false},
        {"skills/SKILL.md/", false},
        {"SKILL", false},
        {"", false},
    };
    // All the paths go into one listing instead of one call each, which also checks that the
    // selected entries keep their listing order.
    std::vector<TreeEntry> listing;
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        // Mode, type and size are held constant so that only the path decides; the next test
        // varies them instead.
        listing.push_back(TreeEntry{.path = c.path, .mode = "100644", .type = "blob", .size = 10});
        if (c.selected) expected.push_back(c.path);
    }
    std::vector<std::string> selected;
    for (const TreeEntry& e : session::select_skill_manifest_entries(std::move(listing))) selected.push_back(e.path);
    EXPECT_EQ(selected, expected);
}

TEST(SessionSelectionSkillManifests, TypeModeAndSizeAreNotLookedAt) {
    // A tree without a size and a blob with mode 120000 and size 0 are both selected by path
    // alone. "b" stands before "a", so a result sorted by path would fail.
    const std::vector<TreeEntry> listing = {
        {.path = "b/SKILL.md", .mode = "040000", .type = "tree", .size = std::nullopt},
        {.path = "README.md", .mode = "100644", .type = "blob", .size = 3},
        {.path = "a/SKILL.md", .mode = "120000", .type = "blob", .size = 0},
    };
    // Passed without a move, unlike in the test above, because the listing is read again for the
    // comparisons below.
    const auto selected = session::select_skill_manifest_entries(listing);
    ASSERT_EQ(selected.size(), 2u);
    EXPECT_EQ(selected[0], listing[0]);
    EXPECT_EQ(selected[1], listing[2]);
}

// ---------------------------------------------------------------- listed journals

class SessionSelectionJournals : public ::testing::Test {
protected:
    // Declared before store_, so it is destroyed after it and the directory object outlives the
    // store opened in it.
    test_support::TempDir temp_{"vez-selection-test"};

    // A fatal failure here makes GoogleTest skip the test body, so tests may use store() without
    // checking that it was opened.
    void SetUp() override {
        root_ = temp_.path();
        auto store = session::SessionStore::open(root_);
        ASSERT_TRUE(store.has_value()) << store.error().to_string();
        store_.emplace(std::move(*store));
    }
    // Runs even when SetUp failed; resetting an optional that was never filled does nothing.
    void TearDown() override {
        store_.reset();
    }

    session::SessionStore& store() { return *store_; }

    // Creates a session and appends one event per kind, in order. The returned metadata is what
    // creation gave, taken before the appends, so rely on its session_id and not on values that
    // appends may move. The checks are EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    records::SessionMetadata session_with_events(const std::vector<std::string>& kinds) {
        auto meta = store().create_session("journal");
        EXPECT_TRUE(meta.has_value());
        for (const std::string& kind : kinds) {
            auto appended = store().append_routine_event(meta->session_id, kind, std::nullopt, json::Value());
            EXPECT_TRUE(appended.has_value());
        }
        return *meta;
    }

    // Reduces events to their kinds, so that tests can compare content and order without knowing
    // timestamps.
    static std::vector<std::string> kinds_of(const std::vector<records::SessionEvent>& events) {
        std::vector<std::string> kinds;
        for (const auto& e : events) kinds.push_back(e.event_kind);
        return kinds;
    }

    // Spells out the on-disk layout by hand; if the store's layout changes, the tests that damage
    // or remove a journal must follow.
    fs::path journal(const records::SessionMetadata& meta) const {
        return root_ / "sessions" / meta.session_id / "events.jsonl";
    }

    fs::path root_;
    std::optional<session::SessionStore> store_;
};

TEST_F(SessionSelectionJournals, OneJournalPerSessionInTheGivenOrder) {
    const auto first = session_with_events({"a1", "a2"});
    const auto second = session_with_events({"b1"});
    const auto empty = session_with_events({});

    // The order differs from that of creation, so the result must follow the argument. The session
    // without events keeps its place as an empty journal; dropping it would shift the later ones
    // against their sessions.
    auto journals = session::load_listed_session_journals(store(), {second, empty, first});
    ASSERT_TRUE(journals.has_value()) << journals.error().to_string();
    ASSERT_EQ(journals->size(), 3u);
    EXPECT_EQ(kinds_of((*journals)[0]), (std::vector<std::string>{"b1"}));
    EXPECT_TRUE((*journals)[1].empty());
    EXPECT_EQ(kinds_of((*journals)[2]), (std::vector<std::string>{"a1", "a2"}));
}

TEST_F(SessionSelectionJournals, NoSessionsGiveNoJournals) {
    auto journals = session::load_listed_session_journals(store(), {});
    ASSERT_TRUE(journals.has_value());
    EXPECT_TRUE(journals->empty());
}

TEST_F(SessionSelectionJournals, DamagedLinesAreSkipped) {
    const auto meta = session_with_events({"kept1"});
    // The temporary stream is closed at the end of this statement, so the damaged line is on disk
    // before the next append. Append mode keeps the "kept1" record in front of it.
    std::ofstream(journal(meta), std::ios::app) << "{ damaged\n";
    // Puts a good record behind the damaged line: a reader that stopped at the damage would return
    // only "kept1".
    ASSERT_TRUE(store().append_routine_event(meta.session_id, "kept2", std::nullopt, json::Value()).has_value());

    auto journals = session::load_listed_session_journals(store(), {meta});
    ASSERT_TRUE(journals.has_value()) << journals.error().to_string();
    ASSERT_EQ(journals->size(), 1u);
    EXPECT_EQ(kinds_of(journals->front()), (std::vector<std::string>{"kept1", "kept2"}));
}

// The session without a journal sits between two readable ones, so neither the journal already
// read nor the one still to come may turn the failure into a partial result.
TEST_F(SessionSelectionJournals, SessionWithoutJournalFailsTheWholeLoad) {
    const auto readable = session_with_events({"a"});
    const auto missing = session_with_events({});
    const auto after = session_with_events({"c"});
    // A session with no events loads as an empty journal, but one whose file is gone is an error;
    // removing the file makes that difference.
    fs::remove(journal(missing));

    auto journals = session::load_listed_session_journals(store(), {readable, missing, after});
    ASSERT_FALSE(journals.has_value());
    // The error carries the id of the session that failed, which tells a caller which one of the
    // list it was.
    EXPECT_EQ(journals.error(), session::SessionStoreError::not_found(missing.session_id));
}

}  // namespace
