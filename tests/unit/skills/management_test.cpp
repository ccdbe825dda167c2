/*
 * Runs the skill management operations on real folders under a global and a workspace root and
 * checks both what they return and what they leave on disk. A typical test writes a skill folder,
 * looks its target up in the listing, calls an operation and then reads back the state file, the
 * provenance file or the folder names. Trust is the state that links these: it lives in the root's
 * state file, is mirrored in provenance, and for workspace skills also depends on a record outside
 * the workspace. Provenance has to be written after a skill's other files, because it stores their
 * checksum.
 */
#include "skills/management.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/json.hpp"
#include "skills/content.hpp"
#include "skills/store.hpp"
#include "support/files.hpp"
#include "support/skill_roots.hpp"
#include "support/skill_tree.hpp"
#include "support/swapped_folder.hpp"

namespace {

namespace fs = std::filesystem;
using records::SkillManagementScope;
using records::SkillTrust;
using skills::SkillManagementErrorKind;

// GoogleTest derives a class from this fixture for each TEST_F, so protected inheritance is enough
// for test bodies to reach roots, global_root() and the rest of the base.
class SkillManagementTest : public ::testing::Test, protected test_support::SkillRootsFixture {
protected:
    // Takes the id from the listing instead of building it, so the skill must already be on disk.
    // Scope is compared as well as name because both roots may hold the same name. A miss records
    // a nonfatal failure and returns an empty target, so the calling test carries on.
    skills::SkillManagementTarget target_of(std::string_view name, SkillManagementScope scope) {
        for (const auto& e : skills::list_skills(roots)) {
            if (e.manifest.name == name && e.scope == scope) return {.id = e.id, .name = e.manifest.name, .scope = e.scope};
        }
        ADD_FAILURE() << "no skill " << name;
        return {};
    }
    // Reads the state file afresh on each call, so it sees what an operation really wrote. Call it
    // only after an operation that recorded this name; at() does not invent a default record as
    // operator[] would.
    records::PersistedSkillState stored(const fs::path& root, const std::string& name) {
        return skills::load_skill_management_state(root)->skills.at(name);
    }
    // Writes a record whose checksum matches the folder as it is now. Add resources before calling
    // this, since a file added later would make the recorded checksum stale.
    void write_provenance(const fs::path& folder, SkillManagementScope scope) {
        // The skill name comes from the folder name, while scope is left to the caller so that a
        // test can make it disagree with the root. Trust is not set and keeps its default.
        records::InstallProvenance record{.owner = "o", .repository = "r", .commit_sha = std::string(40, 'c'),
                                          .skill_path = "p", .skill_name = folder.filename().string(), .scope = scope,
                                          .checksum_sha256 = *skills::compute_skill_checksum(folder),
                                          .schema_version = 1};
        test_support::write_bytes(folder / ".moradel-provenance.json", json::write_pretty(record));
    }
};

TEST_F(SkillManagementTest, EnableAndDisableKeepTrust) {
    test_support::write_skill(global_root(), "pdf");
    const auto target = target_of("pdf", SkillManagementScope::Global);
    auto enabled = skills::set_skill_enabled(roots, target, true);
    ASSERT_TRUE(enabled);
    // Compares the exact compact text, which also fixes the key order: enabled, identity, trust.
    // The id is spliced in because it is known only once the skill has been listed.
    EXPECT_EQ(json::write_compact(skills::state_change_value(*enabled)),
              R"({"enabled":true,"identity":{"id":")" + target.id + R"(","name":"pdf","scope":"global"},"trust":"needs_review"})");
    // The stored record equals a default one, so enabling a skill does not count as reviewing it.
    EXPECT_EQ(stored(global_root(), "pdf"), records::PersistedSkillState{});

    ASSERT_TRUE(skills::approve_skill_trust(roots, target, true));
    const auto approved = stored(global_root(), "pdf");
    // Disabling comes after approval so there is something to lose: only the enabled flag may
    // change, while trust and the reviewed checksum must carry over from the approved record.
    auto disabled = skills::set_skill_enabled(roots, target, false);
    ASSERT_TRUE(disabled);
    EXPECT_EQ(disabled->trust, SkillTrust::Trusted);
    EXPECT_EQ(stored(global_root(), "pdf").reviewed_checksum, approved.reviewed_checksum);
    EXPECT_FALSE(stored(global_root(), "pdf").enabled);
    // A lock file left behind would make every later change to this root answer Busy.
    EXPECT_FALSE(fs::exists(global_root() / skills::kInstallLockName));
}

TEST_F(SkillManagementTest, AuthorizationAndTargetResolution) {
    // This skill does not exist, yet the three calls below report missing authorization and not
    // NotFound. That pins the order: authorization is checked before the target is looked up.
    const skills::SkillManagementTarget missing{.id = "x", .name = "nothing", .scope = SkillManagementScope::Global};
    EXPECT_EQ(skills::approve_skill_trust(roots, missing, false).error().display(),
              "user-originated authorization is required for this operation");
    EXPECT_EQ(skills::revoke_skill_trust(roots, missing, false).error().kind, SkillManagementErrorKind::AuthorizationRequired);
    EXPECT_EQ(skills::uninstall_skill(roots, missing, false).error().kind, SkillManagementErrorKind::AuthorizationRequired);

    test_support::write_skill(global_root(), "pdf");
    auto target = target_of("pdf", SkillManagementScope::Global);
    // The id and name are still those of the global skill, so only the scope is wrong. A matching
    // id must not be enough to find a skill across scopes.
    target.scope = SkillManagementScope::Workspace;
    EXPECT_EQ(skills::get_skill_details(roots, target).error().display(), "skill was not found in the requested scope");
    target = target_of("pdf", SkillManagementScope::Global);
    // The id is right again and only the name is wrong. A name holding a path separator must end
    // as NotFound like any other mismatch.
    target.name = "a/b";
    EXPECT_EQ(skills::get_skill_details(roots, target).error().kind, SkillManagementErrorKind::NotFound);
    skills::SkillRoots no_workspace = roots;
    // With no workspace configured, a workspace target must give an ordinary NotFound error, also
    // from an operation that would write state.
    no_workspace.workspace.reset();
    const skills::SkillManagementTarget ws{.id = "x", .name = "pdf", .scope = SkillManagementScope::Workspace};
    EXPECT_EQ(skills::set_skill_enabled(no_workspace, ws, true).error().kind, SkillManagementErrorKind::NotFound);
}

TEST_F(SkillManagementTest, IntegrityCheckResetsTrustOfChangedContent) {
    const fs::path skill = test_support::write_skill(global_root(), "pdf");
    write_provenance(skill, SkillManagementScope::Global);
    const auto target = target_of("pdf", SkillManagementScope::Global);
    // The content matches its provenance and no approval is stored, so there is nothing to reset
    // and the check must succeed.
    auto untouched = skills::check_skill_integrity(roots, target);
    ASSERT_TRUE(untouched);
    EXPECT_FALSE(fs::exists(global_root() / skills::kManagementFileName));  // nothing written

    ASSERT_TRUE(skills::approve_skill_trust(roots, target, true));
    // Approval rewrites this file inside the skill folder, yet the next line still expects
    // Trusted. The provenance file therefore must not count as a change of content.
    EXPECT_NE(test_support::read_bytes(skill / ".moradel-provenance.json").find(R"("trust":"trusted")"), std::string::npos);
    EXPECT_EQ(skills::get_skill_details(roots, target)->trust, SkillTrust::Trusted);

    // The name stays "pdf" so that the target still resolves; the edited text alone has to cost
    // the skill its trust.
    test_support::write_bytes(skill / "SKILL.md", test_support::skill_markdown("pdf", "Does a thing!"));
    // The view applies the catalog's rule: changed content is never shown as trusted.
    EXPECT_EQ(skills::get_skill_details(roots, target)->trust, SkillTrust::NeedsReview);
    // Reading the details above only displayed the lower trust. This call reports the change and
    // also stores it, which the next expectations verify in both the state file and the
    // provenance.
    EXPECT_EQ(skills::check_skill_integrity(roots, target).error().display(),
              "skill content changed; review it again before trusting it");
    // The skill stays enabled, but the reviewed checksum is cleared along with the trust, so
    // nothing in the record ties the old approval to the folder any longer.
    EXPECT_EQ(stored(global_root(), "pdf"),
              (records::PersistedSkillState{.enabled = true, .trust = SkillTrust::NeedsReview, .reviewed_checksum = {}}));
    EXPECT_EQ(json::parse<records::InstallProvenance>(test_support::read_bytes(skill / ".moradel-provenance.json"))->trust,
              SkillTrust::NeedsReview);
}

TEST_F(SkillManagementTest, RevokeRecordsTheCurrentChecksum) {
    const fs::path skill = test_support::write_skill(global_root(), "pdf");
    const auto target = target_of("pdf", SkillManagementScope::Global);
    // No approval comes first, so revoking has no earlier checksum to keep and must compute one
    // from the folder itself.
    auto revoked = skills::revoke_skill_trust(roots, target, true);
    ASSERT_TRUE(revoked);
    EXPECT_EQ(revoked->trust, SkillTrust::Revoked);
    EXPECT_EQ(stored(global_root(), "pdf").reviewed_checksum, *skills::compute_skill_checksum(skill));
    EXPECT_EQ(skills::list_skills(roots).front().trust, SkillTrust::Revoked);
}

TEST_F(SkillManagementTest, ReviewListsResourcesAndScripts) {
    const fs::path skill = test_support::write_skill(global_root(), "pdf");
    // The script is written before the reference, so the expected list further down shows path
    // order and not creation order.
    test_support::write_skill_resource(skill, "scripts/run.sh", "echo\n");
    test_support::write_skill_resource(skill, "references/guide.md", "g");
    write_provenance(skill, SkillManagementScope::Global);
    auto review = skills::review_skill(roots, target_of("pdf", SkillManagementScope::Global));
    ASSERT_TRUE(review);
    EXPECT_EQ(review->instructions, "Follow these steps.\n");
    // Uppercase sorts before lowercase, which puts SKILL.md first. The provenance file is in the
    // folder too but must not be listed, and a script appears in both lists.
    EXPECT_EQ(review->resources, (std::vector<std::string>{"SKILL.md", "references/guide.md", "scripts/run.sh"}));
    EXPECT_EQ(review->scripts, (std::vector<std::string>{"scripts/run.sh"}));
    auto value = skills::review_value(*review);
    ASSERT_TRUE(value);
    const std::string text = json::write_compact(*value);
    EXPECT_TRUE(text.starts_with(R"({"details":{"checksum_sha256":")")) << text;
    EXPECT_NE(text.find(R"("provenance":{"checksum_sha256":)"), std::string::npos);
}

// A workspace skill's folder keeps being exchanged with a link to a folder
// outside holding other files and a provenance of its own: a review answers
// exactly as it does unraced, or fails; no name, byte or checksum from
// outside reaches an answer, and the race leaves the skill as it was.
TEST_F(SkillManagementTest, ReviewRacedByAFolderSwapAnswersAsUnracedOrFails) {
    const fs::path skill = test_support::write_skill(workspace_root(), "demo");
    test_support::write_skill_resource(skill, "references/guide.md", "inside guide\n");
    test_support::write_skill_resource(skill, "scripts/run.sh", "echo inside\n");
    // The outside skill uses the same name, so a name check cannot tell the two folders apart. Its
    // reference file name, its script content and its provenance are what would give it away.
    const fs::path outside = test_support::write_skill(tmp.path() / "elsewhere", "demo");
    test_support::write_skill_resource(outside, "references/outside-only.md", "OUTSIDE\n");
    test_support::write_skill_resource(outside, "scripts/run.sh", "echo outside\n");
    write_provenance(outside, SkillManagementScope::Workspace);

    const auto target = target_of("demo", SkillManagementScope::Workspace);
    const auto unraced = skills::review_skill(roots, target);
    ASSERT_TRUE(unraced);
    // The full text of an undisturbed review is the baseline. The inside skill has no provenance,
    // so a record picked up from outside would change this text.
    const std::string unraced_text = json::write_compact(*skills::review_value(*unraced));

    int errors = 0;
    int outside_names = 0;
    int other_checksums = 0;
    int other_answers = 0;
    // Failures are counted and not asserted, because refusing to answer during a swap is allowed.
    // Only an answer that differs from the baseline is wrong.
    test_support::call_while_exchanging(skill, outside, 700, [&] {
        const auto review = skills::review_skill(roots, target);
        if (!review) {
            ++errors;
            return;
        }
        const std::string text = json::write_compact(*skills::review_value(*review));
        // Searching for names misses scripts/run.sh, which exists in both folders with different
        // content. The checksum comparison covers that case, and the full text comparison covers
        // whatever remains.
        if (text.find("outside") != std::string::npos || text.find("elsewhere") != std::string::npos) ++outside_names;
        if (review->details.checksum_sha256 != unraced->details.checksum_sha256) ++other_checksums;
        if (text != unraced_text) ++other_answers;
    });
    EXPECT_EQ(outside_names, 0);
    EXPECT_EQ(other_checksums, 0);
    EXPECT_EQ(other_answers, 0) << errors << " of 700 reviews failed";
    RecordProperty("raced_review_errors", errors);

    // Runs after the exchanging has ended and needs the real folder back in place; an equal text
    // shows that neither the swaps nor the reviews altered the skill.
    const auto after = skills::review_skill(roots, target);
    ASSERT_TRUE(after);
    EXPECT_EQ(json::write_compact(*skills::review_value(*after)), unraced_text);
}

TEST_F(SkillManagementTest, UninstallChecksAndRestores) {
    const fs::path linked = test_support::write_skill(global_root(), "linked");
    // The link is relative and stays inside the skill folder, and it is still refused: being a
    // link is enough, wherever it points.
    fs::create_symlink("SKILL.md", linked / "alias");
    EXPECT_EQ(skills::uninstall_skill(roots, target_of("linked", SkillManagementScope::Global), true).error().display(),
              "skill content contains a symlink or unsafe filesystem entry");
    EXPECT_TRUE(fs::exists(linked / "SKILL.md"));

    const fs::path skill = test_support::write_skill(global_root(), "pdf");
    const auto target = target_of("pdf", SkillManagementScope::Global);
    // Disabling first creates a state record, so the later check that "pdf" is absent proves
    // uninstalling removed it.
    ASSERT_TRUE(skills::set_skill_enabled(roots, target, false));
    ASSERT_TRUE(skills::uninstall_skill(roots, target, true));
    EXPECT_FALSE(fs::exists(skill));
    EXPECT_FALSE(skills::load_skill_management_state(global_root())->skills.contains("pdf"));

    const fs::path other = test_support::write_skill(global_root(), "other");
    write_provenance(other, SkillManagementScope::Workspace);  // names another scope
    // The "pdf" skill had no provenance and could be uninstalled, whereas a record that
    // contradicts the scope blocks removal. The folder must then stay in place.
    EXPECT_EQ(skills::uninstall_skill(roots, target_of("other", SkillManagementScope::Global), true).error().kind,
              SkillManagementErrorKind::NotManaged);
    EXPECT_TRUE(fs::exists(other / "SKILL.md"));
    // The list is exact, so a leftover lock file or a folder set aside during removal would show
    // up here.
    EXPECT_EQ(test_support::folder_names(global_root()),
              (std::vector<std::string>{".moradel-skill-management.json", "linked", "other"}));
}

TEST_F(SkillManagementTest, LockBlocksChangesButNotReads) {
    test_support::write_skill(global_root(), "pdf");
    const auto target = target_of("pdf", SkillManagementScope::Global);
    // Creates the lock file by hand to stand for another operation in progress on this root.
    test_support::write_bytes(global_root() / skills::kInstallLockName, "");
    const auto busy = SkillManagementErrorKind::Busy;
    EXPECT_EQ(skills::set_skill_enabled(roots, target, true).error().kind, busy);
    EXPECT_EQ(skills::set_skill_enabled(roots, target, false).error().kind, busy);
    EXPECT_EQ(skills::approve_skill_trust(roots, target, true).error().kind, busy);
    EXPECT_EQ(skills::revoke_skill_trust(roots, target, true).error().kind, busy);
    // The integrity check belongs with the changing operations because it may lower the stored
    // trust.
    EXPECT_EQ(skills::check_skill_integrity(roots, target).error().kind, busy);
    EXPECT_EQ(skills::uninstall_skill(roots, target, true).error().kind, busy);
    EXPECT_TRUE(skills::get_skill_details(roots, target));
    EXPECT_TRUE(skills::review_skill(roots, target));
    EXPECT_EQ(skills::list_skills(roots).size(), 1U);
    EXPECT_TRUE(fs::exists(global_root() / skills::kInstallLockName));  // the holder's, left alone
}

TEST_F(SkillManagementTest, ApprovingAWorkspaceSkillRecordsTrustOutsideTheWorkspace) {
    test_support::write_skill(workspace_root(), "pdf");
    const auto target = target_of("pdf", SkillManagementScope::Workspace);
    ASSERT_TRUE(skills::approve_skill_trust(roots, target, true));
    // The workspace's own state file is not enough to hold an approval, so a second record must
    // appear in this file.
    EXPECT_TRUE(fs::exists(skills::workspace_trust_file(roots)));
    EXPECT_EQ(skills::get_skill_details(roots, target)->trust, SkillTrust::Trusted);
    ASSERT_TRUE(skills::revoke_skill_trust(roots, target, true));
    EXPECT_EQ(skills::get_skill_details(roots, target)->trust, SkillTrust::Revoked);
    // A state file saying "trusted" again, written inside the workspace, is not enough.
    auto state = *skills::load_skill_management_state(workspace_root());
    // Only the trust value is flipped. The checksum stored by the revocation still fits the
    // unchanged folder, so the missing approval outside the workspace is what must keep the skill
    // from showing as Trusted.
    state.skills["pdf"].trust = SkillTrust::Trusted;
    test_support::write_bytes(workspace_root() / skills::kManagementFileName, json::write_compact(state));
    EXPECT_EQ(skills::get_skill_details(roots, target)->trust, SkillTrust::NeedsReview);
}

}  // namespace
