/*
 * Runs skill discovery over small trees built on disk under a global root and a workspace root,
 * then checks the entries, diagnostics, enabled flags and trust it reports. Global entries come
 * before workspace ones and names are sorted within a root, which is what the tests rely on when
 * they index into the result. Trust is drawn from files beside the skills: a management file in a
 * root, a provenance file inside a skill, and for workspace skills an approval record kept apart
 * from the workspace. Tests edit those files or the skill content between two discoveries to see
 * the next listing change. The last two put the file system itself in the way, with a folder
 * swapped during discovery and a link to a stream.
 */
#include "skills/catalog.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <string>

#include "json/json.hpp"
#include "skills/content.hpp"
#include "skills/management.hpp"
#include "skills/store.hpp"
#include "support/files.hpp"
#include "support/skill_roots.hpp"
#include "support/skill_tree.hpp"
#include "support/swapped_folder.hpp"

namespace {

namespace fs = std::filesystem;
using records::SkillTrust;

class SkillCatalogTest : public ::testing::Test, protected test_support::SkillRootsFixture {
protected:
    // Scans the disk anew on each call, so a test can edit files and call it again to see the
    // effect.
    skills::SkillCatalog discover() { return skills::discover_skill_catalog(roots); }

    // Flattens the diagnostics into "name: message" strings in catalog order. Only the last path
    // component is kept, so the temporary folder's path stays out of the expected text; two roots
    // that both end in "skills" can then be told apart only by their order.
    std::vector<std::string> messages(const skills::SkillCatalog& catalog) {
        std::vector<std::string> out;
        for (const auto& d : catalog.diagnostics) {
            for (const auto& m : d.messages) out.push_back(d.path.filename().string() + ": " + m);
        }
        return out;
    }

    // The returned reference points into the catalog passed in. With only(discover()) that catalog
    // is a temporary, so callers either use the entry within the same expression or copy it with
    // "const auto", never bind it to a reference.
    const records::SkillCatalogEntry& only(const skills::SkillCatalog& catalog) {
        EXPECT_EQ(catalog.entries.size(), 1U);
        return catalog.entries.front();
    }

    // A provenance file that matches the skill's current content.
    records::InstallProvenance install_record(const fs::path& folder, records::SkillManagementScope scope,
                                              SkillTrust trust) {
        // The checksum is taken before the provenance file is written, and the skill still matches
        // afterwards, because that file does not count towards the skill's checksum.
        records::InstallProvenance record{.owner = "owner", .repository = "repo", .repository_url = "https://github.com/owner/repo",
                                          .requested_ref = "main", .commit_sha = std::string(40, 'a'),
                                          .skill_path = "skills/" + folder.filename().string(),
                                          .installed_at_unix_secs = 1, .skill_name = folder.filename().string(),
                                          .scope = scope, .checksum_sha256 = *skills::compute_skill_checksum(folder),
                                          .schema_version = 1, .trust = trust};
        test_support::write_bytes(folder / ".moradel-provenance.json", json::write_pretty(record));
        return record;
    }
};

// Both roots are configured but neither folder exists yet. Comparing with a default catalog means
// an absent root adds no entry and no complaint.
TEST_F(SkillCatalogTest, NoRootsGiveAnEmptyCatalog) {
    EXPECT_EQ(discover(), skills::SkillCatalog{});
}

// The same name in both roots yields two entries: the global one stays in the catalog, marked as
// overridden, while the effective list drops it.
TEST_F(SkillCatalogTest, WorkspaceSkillOverridesGlobalAndTheListJsonIsExact) {
    test_support::write_skill(global_root(), "pdf", "Global PDFs");
    const fs::path ws = test_support::write_skill(workspace_root(), "pdf", "Workspace PDFs");
    const auto catalog = discover();
    ASSERT_EQ(catalog.entries.size(), 2U);
    EXPECT_EQ(catalog.entries[0].scope, records::SkillManagementScope::Global);
    EXPECT_EQ(catalog.entries[0].status, records::SkillCatalogStatus::Overridden);
    EXPECT_EQ(catalog.entries[1].status, records::SkillCatalogStatus::Active);

    skills::SkillCatalogCache cache(roots);
    auto effective = skills::rediscover_skill_catalog(cache, roots);
    ASSERT_TRUE(effective);
    ASSERT_EQ(effective->size(), 1U);
    EXPECT_EQ(effective->front().scope, records::SkillManagementScope::Workspace);

    // The id, skill_root and source root hold the resolved path, so the expected text must be
    // built from the canonical form in case the temporary folder is itself reached through a link.
    const std::string canonical = fs::canonical(ws).string();
    auto list = skills::catalog_list_value({catalog.entries[1]});
    ASSERT_TRUE(list);
    // The comparison is byte for byte, so it also pins the alphabetical key order and the explicit
    // null for a missing compatibility value.
    EXPECT_EQ(json::write_compact(*list),
              R"({"skills":[{"compatibility":null,"description":"Workspace PDFs","enabled":true,"id":"workspace:pdf:local:)" +
                  canonical + R"(","name":"pdf","scope":"workspace","skill_root":")" + canonical +
                  R"(","source":{"kind":"local","root":")" + canonical +
                  R"("},"status":"active","trust":"needs_review"}]})");

    // A cache belongs to the roots it was built with. Asking it with the workspace removed has to
    // fail instead of answering for a different set of roots.
    skills::SkillRoots other = roots;
    other.workspace.reset();
    EXPECT_EQ(skills::rediscover_skill_catalog(cache, other).error().display(),
              "skill content is invalid: catalog roots do not match configured roots");
}

// There are two kinds of skipping here: node_modules and the loose file vanish without a word,
// while the broken manifest, the link and the badly named folder each leave a diagnostic.
TEST_F(SkillCatalogTest, SkipsAndDiagnosesWhatItCannotUse) {
    test_support::write_skill(global_root(), "node_modules");
    test_support::write_skill(global_root(), "good");
    test_support::write_skill_file(global_root(), "broken", "no front matter");
    test_support::write_bytes(global_root() / "loose-file", "x");
    // The link's target is a valid skill, so following it would produce a second entry and the
    // single-entry check would fail.
    fs::create_directory_symlink(global_root() / "good", global_root() / "link");
    // The byte 0xFF cannot occur in valid UTF-8, while the file system accepts it in a name.
    fs::create_directories(global_root() / std::string("bad\xFF"));
    const auto catalog = discover();
    EXPECT_EQ(only(catalog).manifest.name, "good");
    // The folders were made in the order broken, link, bad; the messages come out sorted by name.
    EXPECT_EQ(messages(catalog), (std::vector<std::string>{std::string("bad\xFF") + ": skill directory name is not valid Unicode",
                                                           "broken: YAML frontmatter must start with ---",
                                                           "link: symlinked skill directories are not followed"}));
}

// The two links break different rules. The global root leads out of the home folder; the workspace
// root leads to a folder still inside the workspace and is refused merely for being a link. Both
// targets hold a valid skill, so following either would show up as an entry.
TEST_F(SkillCatalogTest, RootsMustBeRealFoldersWithinTheirBase) {
    const fs::path outside = tmp.path() / "outside";
    test_support::write_skill(outside, "pdf");
    fs::create_directories(home / ".moradel-zaver");
    fs::create_directory_symlink(outside, global_root());
    const fs::path inside = workspace / "elsewhere";
    test_support::write_skill(inside, "doc");
    fs::create_directories(workspace / ".agents");
    fs::create_directory_symlink(inside, workspace_root());
    const auto catalog = discover();
    EXPECT_TRUE(catalog.entries.empty());
    EXPECT_EQ(messages(catalog), (std::vector<std::string>{"skills: discovery root resolves outside its approved base",
                                                           "skills: discovery root must be a regular directory"}));
}

// The names run from s000 to s256, one more than the limit of 256. The global root uses up the
// whole allowance, so s255 is the last entry and the workspace skill "late" finds no room.
TEST_F(SkillCatalogTest, SkillLimitIsSharedByBothRoots) {
    for (int i = 0; i < 257; ++i) {
        char name[8];
        // "s" plus three digits and the terminating NUL take 5 of the 8 bytes.
        std::snprintf(name, sizeof name, "s%03d", i);
        test_support::write_skill(global_root(), name);
    }
    test_support::write_skill(workspace_root(), "late");
    const auto catalog = discover();
    EXPECT_EQ(catalog.entries.size(), 256U);
    EXPECT_EQ(catalog.entries.back().manifest.name, "s255");
    // Each root reports the limit for itself: the global one at its 257th skill, the workspace one
    // at its first.
    ASSERT_EQ(catalog.diagnostics.size(), 2U);
    EXPECT_EQ(catalog.diagnostics[0].messages.front(), "discovery stopped at the skill limit");
    EXPECT_EQ(catalog.diagnostics[1].scope, records::SkillManagementScope::Workspace);
    EXPECT_EQ(catalog.diagnostics[1].messages.front(), "discovery stopped at the skill limit");
}

// A management file that cannot be parsed turns off the skills beside it, since their stored
// settings are unknown. The workspace has no such file at all and its skill keeps the default of
// enabled.
TEST_F(SkillCatalogTest, CorruptManagementFileDisablesOnlyItsRoot) {
    test_support::write_skill(global_root(), "a");
    test_support::write_skill(workspace_root(), "b");
    test_support::write_bytes(global_root() / skills::kManagementFileName, "{not json");
    const auto catalog = discover();
    ASSERT_EQ(catalog.entries.size(), 2U);
    EXPECT_FALSE(catalog.entries[0].enabled);
    EXPECT_TRUE(catalog.entries[1].enabled);
}

// Stored trust holds only while the skill's checksum equals the reviewed one, so adding a single
// asset is enough to lose it.
TEST_F(SkillCatalogTest, StoredTrustNeedsTheReviewedContent) {
    const fs::path skill = test_support::write_skill(global_root(), "pdf");
    const std::string checksum = *skills::compute_skill_checksum(skill);
    const std::string state = R"({"schema_version":1,"skills":{"pdf":{"enabled":true,"trust":"trusted","reviewed_checksum":")" +
                              checksum + R"("}}})";
    test_support::write_bytes(global_root() / skills::kManagementFileName, state);
    EXPECT_EQ(only(discover()).trust, SkillTrust::Trusted);
    test_support::write_skill_resource(skill, "assets/new.txt", "x");
    EXPECT_EQ(only(discover()).trust, SkillTrust::NeedsReview);
    // The downgrade is worked out during discovery and not written back: the management file keeps
    // its bytes, unlike the provenance file in the next test.
    EXPECT_EQ(test_support::read_bytes(global_root() / skills::kManagementFileName), state);
}

TEST_F(SkillCatalogTest, ChangedInstalledSkillLosesTrustInCatalogAndFile) {
    const fs::path skill = test_support::write_skill(global_root(), "pdf");
    install_record(skill, records::SkillManagementScope::Global, SkillTrust::Trusted);
    const auto intact = only(discover());
    EXPECT_EQ(intact.trust, SkillTrust::Trusted);
    // The id of an installed skill contains its pinned commit, so it changes whenever the skill is
    // updated to another commit.
    EXPECT_EQ(intact.id, "global:pdf:github:owner/repo:skills/pdf@" + std::string(40, 'a'));
    EXPECT_EQ(intact.version.source_revision, std::string(40, 'a'));

    // The inode number tells replacement from rewriting in place, since writing into the existing
    // file would keep it.
    const ino_t before = test_support::inode_of(skill / ".moradel-provenance.json");
    test_support::write_skill_resource(skill, "scripts/extra.sh", "echo\n");
    EXPECT_EQ(only(discover()).trust, SkillTrust::NeedsReview);
    const std::string rewritten = test_support::read_bytes(skill / ".moradel-provenance.json");
    // The match includes the closing brace, which ties it to trust being the last key of the
    // pretty-printed record.
    EXPECT_NE(rewritten.find("\n  \"trust\": \"needs_review\"\n}"), std::string::npos) << rewritten;
    EXPECT_NE(test_support::inode_of(skill / ".moradel-provenance.json"), before);  // a new file, renamed into place
}

// Both ways of claiming trust are tried with a correct checksum, one through provenance and one
// through the management file. The refusal therefore comes from where the files lie and not from a
// content mismatch.
TEST_F(SkillCatalogTest, WorkspaceFilesCannotDeclareThemselvesTrusted) {
    const fs::path shipped = test_support::write_skill(workspace_root(), "shipped");
    install_record(shipped, records::SkillManagementScope::Workspace, SkillTrust::Trusted);
    const fs::path claimed = test_support::write_skill(workspace_root(), "claimed");
    test_support::write_bytes(workspace_root() / skills::kManagementFileName,
                              R"({"schema_version":1,"skills":{"claimed":{"trust":"trusted","reviewed_checksum":")" +
                                  *skills::compute_skill_checksum(claimed) + R"("}}})");
    const auto catalog = discover();
    ASSERT_EQ(catalog.entries.size(), 2U);
    EXPECT_EQ(catalog.entries[0].trust, SkillTrust::NeedsReview);
    EXPECT_EQ(catalog.entries[1].trust, SkillTrust::NeedsReview);

    // The user's own approval record, kept in the home folder, confirms it.
    ASSERT_TRUE(skills::record_workspace_trust(roots, fs::canonical(shipped), *skills::compute_skill_checksum(shipped)));
    // Entries are sorted by name, so index 0 is "claimed" and index 1 is "shipped", the only one
    // approved.
    EXPECT_EQ(discover().entries[1].trust, SkillTrust::Trusted);
    EXPECT_TRUE(fs::exists(skills::workspace_trust_file(roots)));
    // The approval was given for one checksum; changed content under the same path needs a new
    // one.
    test_support::write_skill_resource(shipped, "assets/x", "changed");
    EXPECT_EQ(discover().entries[1].trust, SkillTrust::NeedsReview);
}

// A folder on the way to a workspace skill keeps being exchanged with a
// link to a folder outside, whose skills and provenance differ: every
// discovery lists the workspace skill exactly as unraced or not at all, and
// nothing outside is ever listed.
TEST_F(SkillCatalogTest, DiscoveryRacedByAFolderSwapListsNothingFromOutside) {
    // The outside tree has a skill of the same name with another description and trusted
    // provenance, so a mixture of the two would differ from the unraced entry, and "intruder"
    // would appear as an extra one.
    const fs::path skill = test_support::write_skill(workspace_root(), "demo");
    test_support::write_skill_resource(skill, "references/guide.md", "inside guide\n");
    const fs::path outside_agents = tmp.path() / "elsewhere" / ".agents";
    const fs::path outside_skill = test_support::write_skill(outside_agents / "skills", "demo", "Outside demo");
    test_support::write_skill(outside_agents / "skills", "intruder", "Outside intruder");
    install_record(outside_skill, records::SkillManagementScope::Workspace, SkillTrust::Trusted);
    const auto unraced = only(discover());

    for (const auto& c : swap_points("demo", outside_agents)) {
        SCOPED_TRACE(c.label);
        int without = 0;
        int other_entries = 0;
        test_support::call_while_exchanging(c.folder, c.outside, 700, [&] {
            const auto catalog = discover();
            // An empty listing is an allowed outcome of the race, so it is only counted and
            // reported, not asserted on.
            if (catalog.entries.empty()) ++without;
            for (const auto& entry : catalog.entries) {
                if (entry != unraced) ++other_entries;
            }
        });
        EXPECT_EQ(other_entries, 0) << without << " of 700 discoveries listed no skill";
        RecordProperty(std::string(c.label) + "_unlisted", without);
        // Once the exchanging has stopped, the workspace skill must be listed again exactly as
        // before.
        EXPECT_EQ(only(discover()), unraced);
    }
}

// A workspace comes from anyone's repository, and a repository can hold a
// link in place of a skill's provenance file. Followed, a link to
// /proc/self/fd/0 reads the agent's own request stream: it takes the
// requests meant for the server and, while the front end keeps the stream
// open, never returns. A pipe of the test stands in for that stream.
TEST_F(SkillCatalogTest, ProvenanceLinkToAStreamIsNotReadByDiscovery) {
    std::array<int, 2> ends{};
    ASSERT_EQ(::pipe2(ends.data(), O_CLOEXEC), 0);
    const std::string pending = "{\"method\":\"turn/start\"}\n";
    ASSERT_EQ(::write(ends[1], pending.data(), pending.size()), static_cast<ssize_t>(pending.size()));
    ::close(ends[1]);  // so that a wrong read ends at once instead of waiting

    const fs::path skill = test_support::write_skill(workspace_root(), "shipped");
    // Opening this link opens the read end of the pipe itself, so reading the provenance through
    // it would drain the pending bytes.
    fs::create_symlink("/proc/self/fd/" + std::to_string(ends[0]), skill / ".moradel-provenance.json");
    const auto catalog = discover();
    ASSERT_EQ(catalog.entries.size(), 1U);
    // The skill is still listed; it just gets no trust from a provenance file that was not read.
    EXPECT_EQ(catalog.entries[0].trust, SkillTrust::NeedsReview);

    // One byte more than was written, so surplus data would show. With the write end closed the
    // read cannot block: a drained pipe gives 0 bytes, and the comparison below then fails against
    // an empty string.
    std::string left(pending.size() + 1, '\0');
    const ssize_t got = ::read(ends[0], left.data(), left.size());
    ::close(ends[0]);
    // A read error of -1 must stop the test before the cast turns it into a huge size.
    ASSERT_GE(got, 0);
    left.resize(static_cast<std::size_t>(got));
    EXPECT_EQ(left, pending);
}

}  // namespace
