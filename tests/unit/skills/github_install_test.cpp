/*
 * Checks installing a skill from a GitHub candidate, updating an installed one, and the same two
 * operations through a client talking to a fake server. The first two groups replace the download
 * with FakeFetch, whose hook can change the disk or signal cancellation in the middle of an
 * operation, and then compare folder listings or whole trees to prove what was and was not
 * written. Updates start from a skill installed by SetUp and find it through the catalog listing.
 * A recurring check is that a refused or failed operation leaves neither lock nor staging folder
 * behind; the one exception is an update whose restore fails too.
 */
#include "skills/github_install.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "json/json.hpp"
#include "skills/content.hpp"
#include "skills/store.hpp"
#include "support/fake_github_fixture.hpp"
#include "support/files.hpp"
#include "support/skill_roots.hpp"
#include "support/skill_tree.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using records::SkillManagementScope;
using records::SkillTrust;
using skills::GitHubInstallErrorKind;
using skills::SkillManagementErrorKind;

// Forty hexadecimal digits, the form of a full SHA-1 commit id. Two distinct values let a test
// tell the installed version from the offered one.
const std::string kCommitA(40, 'a');
const std::string kCommitB(40, 'b');

// Builds a candidate with consistent size, count and checksum but checks nothing else, so tests
// can hand the installer bad names, paths and manifests.
skills::GitHubSkillCandidate make_candidate(const std::string& name, std::vector<skills::SkillFile> files,
                                            const std::string& commit = kCommitA) {
    // Files are put in path order before the checksum is taken, so the order in which a test lists
    // them has no influence on it.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    skills::GitHubSkillCandidate candidate;
    candidate.manifest_name = name;
    candidate.description = "Does a thing.";
    candidate.commit_sha = commit;
    for (const auto& file : files) candidate.total_bytes += file.contents.size();
    candidate.file_count = files.size();
    candidate.checksum_sha256 = skills::checksum_of_files(files);
    // The move comes last because the size, count and checksum above still read the list.
    candidate.files = std::move(files);
    return candidate;
}

// The script text is a parameter so that a second version differs in content and not just in its
// commit id.
skills::GitHubSkillCandidate pdf_candidate(const std::string& commit = kCommitA, std::string_view script = "echo 1\n") {
    return make_candidate("pdf",
                          {{"SKILL.md", test_support::skill_markdown("pdf")}, {"scripts/run.sh", std::string(script)}},
                          commit);
}

// Uses the error_code form of the iterator, so a missing folder gives an empty set instead of an
// exception. An empty result thus means "absent or empty". Names starting with a dot are included,
// which is how leftover locks and staging folders are noticed.
std::set<std::string> entries_of(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) names.insert(entry.path().filename().string());
    return names;
}

// Every file below a folder with its bytes, to show a tree did not change.
std::map<std::string, std::string> tree_of(const fs::path& folder) {
    std::map<std::string, std::string> files;
    // The recursive iterator does not descend into linked folders by default. Unlike entries_of,
    // this throws if the folder is missing.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string relative = fs::relative(entry.path(), folder).string();
        // The link test must come first: is_regular_file follows links, so a link to a file would
        // otherwise be recorded with its target's bytes instead of as a link.
        if (entry.is_symlink()) files[relative] = "-> " + fs::read_symlink(entry.path()).string();
        else if (entry.is_regular_file()) files[relative] = test_support::read_bytes(entry.path());
        else files[relative] = "/";
    }
    return files;
}

// A fetch that hands out one candidate and counts its calls.
struct FakeFetch {
    // Either a candidate or an error. It is returned by copy, so one FakeFetch can serve several
    // operations.
    std::expected<skills::GitHubSkillCandidate, skills::GitHubInstallError> answer;
    // Counts over the life of the object, so a test making several attempts sees their sum.
    int calls = 0;
    // Runs inside the fetch, after the call is counted and before the answer is returned. Tests
    // use it to change the disk between the checks made before the fetch and those made after it.
    std::function<void()> during{};

    // The returned function captures this object's address, so the FakeFetch has to stay alive and
    // in place until the operation has finished.
    skills::CandidateFetch fetch() {
        return [this] {
            ++calls;
            if (during) during();
            return answer;
        };
    }
};

// The provenance expected by the tests repeats these values. The path identifies the source only;
// some tests install a skill of a different name from it.
const skills::GitHubSkillSource kSource{.owner = "octo", .repository = "tools", .requested_ref = "main", .path = "skills/pdf"};

// Gives install tests fresh roots and one shared operation state. The state outlives a single
// install, so a test can inspect it afterwards and has to reset it before counting on a new run.
class GitHubInstallTest : public ::testing::Test, protected test_support::SkillRootsFixture {
protected:
    // Passes true for the user authorization flag; the tests of a refusal call the installer
    // directly.
    std::expected<records::InstallResult, skills::SkillManagementError> install(
        SkillManagementScope scope, FakeFetch& fetch, const skills::InstallPhaseSink& phases = {},
        const skills::GitHubSkillSource& source = kSource) {
        return skills::install_skill_candidate(roots, source, operation, scope, true, fetch.fetch(), phases);
    }
    // Preparation step for tests that need an installed skill. It uses an operation state of its
    // own, leaving the fixture's untouched. A failure is recorded with EXPECT and an empty result
    // returned, because ASSERT cannot be used in a function that returns a value.
    records::InstallResult install_ok(SkillManagementScope scope, skills::GitHubSkillCandidate candidate,
                                      const skills::GitHubSkillSource& source = kSource) {
        FakeFetch fetch{std::move(candidate)};
        skills::SkillOperationState fresh;
        auto result = skills::install_skill_candidate(roots, source, fresh, scope, true, fetch.fetch());
        EXPECT_TRUE(result) << (result ? "" : result.error().display());
        return result ? *result : records::InstallResult{};
    }
    const fs::path& root_of(SkillManagementScope scope) const {
        return scope == SkillManagementScope::Global ? global_root() : workspace_root();
    }

    skills::SkillOperationState operation;
};

// Reduces both outcomes to text so that one comparison covers them. An unexpected success shows up
// as "success" in the failure message, and error() is not called on a result that holds a value.
std::string installer_text(const std::expected<records::InstallResult, skills::SkillManagementError>& result) {
    return result ? std::string("success") : result.error().display();
}

TEST_F(GitHubInstallTest, InstallsIntoEitherScopeWithPrettyProvenanceAndNoManagementState) {
    for (const auto scope : {SkillManagementScope::Global, SkillManagementScope::Workspace}) {
        SCOPED_TRACE(std::string(skills::scope_label(scope)));
        const auto candidate = pdf_candidate();
        // Whole seconds are taken before and after the install, so the recorded time must lie
        // between them, both ends included.
        const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        FakeFetch fetch{candidate};
        auto result = install(scope, fetch);
        ASSERT_TRUE(result) << result.error().display();
        const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();

        const fs::path root = root_of(scope);
        // The skill folder is the only thing in the root: lock and staging folder are gone again.
        EXPECT_EQ(entries_of(root), std::set<std::string>{"pdf"});
        const fs::path folder = root / "pdf";
        EXPECT_EQ(test_support::read_bytes(folder / "SKILL.md"), test_support::skill_markdown("pdf"));
        EXPECT_EQ(test_support::read_bytes(folder / "scripts" / "run.sh"), "echo 1\n");
        EXPECT_EQ(entries_of(folder), (std::set<std::string>{".moradel-provenance.json", "SKILL.md", "scripts"}));
        // By now the folder also holds the provenance file, yet its checksum equals the
        // candidate's, which was computed without one.
        EXPECT_EQ(*skills::compute_skill_checksum(folder), candidate.checksum_sha256);

        const std::string text = test_support::read_bytes(folder / ".moradel-provenance.json");
        const auto record = json::parse<records::InstallProvenance>(text);
        ASSERT_TRUE(record);
        EXPECT_GE(record->installed_at_unix_secs, static_cast<std::uint64_t>(before));
        EXPECT_LE(record->installed_at_unix_secs, static_cast<std::uint64_t>(after));
        const std::string scope_text(skills::scope_label(scope));
        // The install time is the only part that cannot be known beforehand, so it is copied from
        // the parsed record and was range-checked above. The rest is literal, which fixes key
        // order, two-space indentation and the lack of a final newline.
        EXPECT_EQ(text, "{\n"
                        "  \"owner\": \"octo\",\n"
                        "  \"repository\": \"tools\",\n"
                        "  \"repository_url\": \"https://github.com/octo/tools\",\n"
                        "  \"requested_ref\": \"main\",\n"
                        "  \"commit_sha\": \"" + kCommitA + "\",\n"
                        "  \"skill_path\": \"skills/pdf\",\n"
                        "  \"installed_at_unix_secs\": " + std::to_string(record->installed_at_unix_secs) + ",\n"
                        "  \"skill_name\": \"pdf\",\n"
                        "  \"scope\": \"" + scope_text + "\",\n"
                        "  \"checksum_sha256\": \"" + candidate.checksum_sha256 + "\",\n"
                        "  \"schema_version\": 1,\n"
                        "  \"trust\": \"needs_review\"\n"
                        "}");
        EXPECT_EQ(*result, (records::InstallResult{records::InstallResult::Installed{*record}}));
        // The outcome serializes as an object whose single key names the alternative.
        EXPECT_EQ(json::write_compact(json::to_value(*result)), "{\"Installed\":" + json::write_compact(json::to_value(*record)) + "}");
        EXPECT_EQ(operation.value(), skills::SkillOperationState::kCompleted);
        // The finished install left the state at completed; the second scope needs it back at
        // running.
        operation.store_and_wake(skills::SkillOperationState::kRunning);
    }
    // Installing writes no management state anywhere.
    EXPECT_FALSE(fs::exists(global_root() / skills::kManagementFileName));
    EXPECT_FALSE(fs::exists(workspace_root() / skills::kManagementFileName));
}

// The hook adds its own marker to the list, which shows that "fetching" is announced before the
// download starts and "validated" only after it has ended.
TEST_F(GitHubInstallTest, ReportsPhasesInOrder) {
    FakeFetch fetch{pdf_candidate()};
    std::vector<std::string> phases;
    fetch.during = [&] { phases.emplace_back("(fetch)"); };
    ASSERT_TRUE(install(SkillManagementScope::Global, fetch, [&](std::string_view p) { phases.emplace_back(p); }));
    EXPECT_EQ(phases, (std::vector<std::string>{"fetching", "(fetch)", "validated", "staging", "promoting", "installed"}));
}

TEST_F(GitHubInstallTest, OccupiedDestinationAnswersAlreadyInstalledWithoutChangingIt) {
    // The provenance of this first install is what the later attempt must report as the source of
    // the occupying skill.
    const auto installed = std::get<records::InstallResult::Installed>(install_ok(SkillManagementScope::Global,
                                                                                  pdf_candidate()).outcome);
    struct Case {
        // One kind of occupant of the destination. "make" puts it there, and "has_source" says
        // whether its provenance can be read and reported.
        std::string name;
        std::function<void(const fs::path&)> make;
        bool has_source;
    };
    const std::vector<Case> cases{
        {"installed folder with provenance", [](const fs::path&) {}, true},
        {"folder without provenance", [](const fs::path& d) { test_support::write_skill_file(d.parent_path(), "pdf", "x"); }, false},
        {"unparsable provenance",
         [](const fs::path& d) {
             fs::create_directories(d);
             test_support::write_bytes(d / ".moradel-provenance.json", "{\"owner\":");
         },
         false},
        {"dangling link", [](const fs::path& d) { fs::create_symlink(d.parent_path() / "nowhere", d); }, false},
        {"plain file", [](const fs::path& d) { test_support::write_bytes(d, "file"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path destination = global_root() / "pdf";
        // The first case uses the skill installed above as it is. The others clear the destination
        // first; remove_all deletes a link itself and not what it points to.
        if (c.name != cases.front().name) {
            fs::remove_all(destination);
            c.make(destination);
        }
        const auto before = entries_of(global_root());
        // symlink_status looks at the entry without following it, so the dangling link and the
        // plain file count as having no tree to compare.
        const auto tree = fs::is_directory(fs::symlink_status(destination)) ? tree_of(destination)
                                                                            : std::map<std::string, std::string>{};
        // Offers another commit with other content, so that any overwriting would change the tree.
        FakeFetch fetch{pdf_candidate(kCommitB, "echo 2\n")};
        auto result = install(SkillManagementScope::Global, fetch);
        ASSERT_TRUE(result) << result.error().display();
        // The occupied destination does not save the download: the candidate is still fetched
        // once.
        EXPECT_EQ(fetch.calls, 1);
        const records::InstallResult expected{records::InstallResult::AlreadyInstalled{
            .scope = SkillManagementScope::Global,
            .source = c.has_source ? std::optional(installed.provenance) : std::nullopt}};
        EXPECT_EQ(*result, expected);
        EXPECT_EQ(entries_of(global_root()), before);
        if (fs::is_directory(fs::symlink_status(destination))) {
            EXPECT_EQ(tree_of(destination), tree);
        }
        // Finding the place taken counts neither as completed nor as failed, so the state stays at
        // running.
        EXPECT_EQ(operation.value(), skills::SkillOperationState::kRunning);
        if (!c.has_source) {
            EXPECT_EQ(json::write_compact(json::to_value(*result)), R"({"AlreadyInstalled":{"scope":"global","source":null}})");
        }
    }
}

// The three refusals share one FakeFetch, whose call count shows how far each got. Missing
// authorization and an earlier cancellation stop before the fetch; the missing workspace root is
// reported only after it.
TEST_F(GitHubInstallTest, RefusesBeforeWritingWithoutUserOrWorkspace) {
    FakeFetch fetch{pdf_candidate()};
    auto refused = skills::install_skill_candidate(roots, kSource, operation, SkillManagementScope::Global, false,
                                                   fetch.fetch());
    EXPECT_EQ(installer_text(refused), "user-originated authorization is required for this operation");
    EXPECT_EQ(refused.error().kind, SkillManagementErrorKind::AuthorizationRequired);
    EXPECT_EQ(fetch.calls, 0);
    // The home folder is still empty, so not even the folders leading to the global root were
    // created.
    EXPECT_TRUE(entries_of(home).empty());

    skills::SkillOperationState cancelled;
    // Cancelled before the install begins: the signal is kept in the state and seen at the first
    // check.
    skills::signal_operation_cancellation(cancelled);
    EXPECT_EQ(installer_text(skills::install_skill_candidate(roots, kSource, cancelled, SkillManagementScope::Global,
                                                             true, fetch.fetch())),
              "GitHub skill operation failed: installation was cancelled");
    EXPECT_EQ(fetch.calls, 0);

    skills::SkillRoots no_workspace = roots;
    no_workspace.workspace.reset();
    auto unavailable = skills::install_skill_candidate(no_workspace, kSource, operation, SkillManagementScope::Workspace,
                                                       true, fetch.fetch());
    EXPECT_EQ(installer_text(unavailable), "GitHub skill operation failed: workspace root is unavailable");
    // This is the first and only fetch of the three attempts.
    EXPECT_EQ(fetch.calls, 1);
    EXPECT_TRUE(entries_of(workspace).empty());
    EXPECT_TRUE(entries_of(home).empty());
}

// The mere existence of the lock file blocks an install, whatever its content. Each scope root has
// its own lock, so the workspace install goes ahead.
TEST_F(GitHubInstallTest, HeldLockRefusesThatScopeOnly) {
    fs::create_directories(global_root());
    test_support::write_bytes(global_root() / ".moradel-install.lock", "");
    FakeFetch fetch{pdf_candidate()};
    auto busy = install(SkillManagementScope::Global, fetch);
    EXPECT_EQ(installer_text(busy), "GitHub skill operation failed: another skill installation is in progress in this scope");
    // A refused install must leave the lock alone, since it belongs to someone else.
    EXPECT_EQ(entries_of(global_root()), std::set<std::string>{".moradel-install.lock"});
    ASSERT_TRUE(install(SkillManagementScope::Workspace, fetch));
    EXPECT_TRUE(fs::exists(workspace_root() / "pdf" / "SKILL.md"));
}

TEST_F(GitHubInstallTest, EveryFailureLeavesNoStagingFolderNoLockAndNoSkill) {
    // "cancel_at_phase" names the phase during which cancellation is signalled, with empty meaning
    // no cancellation. "promotion_fault" is the errno that the final rename should fail with, or
    // 0.
    struct Case {
        std::string name;
        std::expected<skills::GitHubSkillCandidate, skills::GitHubInstallError> candidate;
        std::string error;
        std::string cancel_at_phase{};
        int promotion_fault = 0;
    };
    const std::string prefix = "GitHub skill operation failed: ";
    // The bad candidates fail at different depths. Names, manifests and paths are rejected as
    // such, while two rows fail on writing: "a" cannot be both a file and the folder of "a/b", and
    // a shipped provenance file collides with the one the installer writes. Both of those surface
    // as a plain I/O error.
    const std::vector<Case> cases{
        {"fetch error passes unchanged", std::unexpected(skills::GitHubInstallError{GitHubInstallErrorKind::NotFound}),
         prefix + "repository or requested ref was not found; check spelling and public visibility"},
        {"invalid front matter",
         make_candidate("pdf", {{"SKILL.md", "---\nname: pdf\n---\n"}}),
         prefix + "invalid SKILL.md: manifest validation failed"},
        {"manifest names another folder",
         make_candidate("pdf", {{"SKILL.md", test_support::skill_markdown("other")}}),
         prefix + "invalid SKILL.md: manifest validation failed"},
        {"no SKILL.md", make_candidate("pdf", {{"README.md", "hi"}}), prefix + "invalid SKILL.md: manifest validation failed"},
        {"unusable folder name", make_candidate("..", {{"SKILL.md", test_support::skill_markdown("pdf")}}),
         prefix + "invalid SKILL.md: manifest validation failed"},
        {"traversal in a file path",
         make_candidate("pdf", {{"SKILL.md", test_support::skill_markdown("pdf")}, {"../escape", "x"}}),
         prefix + "skill path contains traversal or an unsafe component"},
        {"absolute file path",
         make_candidate("pdf", {{"SKILL.md", test_support::skill_markdown("pdf")}, {"/etc/x", "x"}}),
         prefix + "skill path contains traversal or an unsafe component"},
        {"file where a folder must go",
         make_candidate("pdf", {{"SKILL.md", test_support::skill_markdown("pdf")}, {"a", "x"}, {"a/b", "y"}}),
         prefix + "installer I/O failed"},
        {"candidate ships a provenance file",
         make_candidate("pdf", {{"SKILL.md", test_support::skill_markdown("pdf")}, {".moradel-provenance.json", "{}"}}),
         prefix + "installer I/O failed"},
        {"cancelled while fetching", pdf_candidate(), prefix + "installation was cancelled", "fetching"},
        {"cancelled after the fetch check", pdf_candidate(), prefix + "installation was cancelled", "validated"},
        {"cancelled while staging", pdf_candidate(), prefix + "installation was cancelled", "staging"},
        {"cancelled before the promotion guard", pdf_candidate(), prefix + "installation was cancelled", "promoting"},
        {"promotion rename fails", pdf_candidate(), prefix + "installer I/O failed", "", EIO},
        {"promotion not permitted", pdf_candidate(), prefix + "installation destination is not writable", "", EACCES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cancellation and failure stay recorded in the state, so sharing it would let one case
        // spoil the next.
        skills::SkillOperationState state;
        FakeFetch fetch{c.candidate};
        skills::PromotionFaults faults{.error_number = c.promotion_fault, .count = 1};
        // The sink is called from within the install, so signalling here takes effect at the
        // installer's next check after that phase is announced. "promoting" is the last phase at
        // which cancelling still works.
        auto phases = [&](std::string_view phase) {
            if (phase == c.cancel_at_phase) skills::signal_operation_cancellation(state);
        };
        auto result = skills::install_skill_candidate(roots, kSource, state, SkillManagementScope::Global, true,
                                                      fetch.fetch(), phases, &faults);
        EXPECT_EQ(installer_text(result), c.error);
        // If the install succeeded by mistake, Io stands in as a kind that cannot match, and
        // error() is not called on a success.
        EXPECT_EQ(result ? SkillManagementErrorKind::Io : result.error().kind, SkillManagementErrorKind::Installer);
        // entries_of includes names with a leading dot, so this covers the lock and the staging
        // folder as well as the skill.
        EXPECT_TRUE(entries_of(global_root()).empty()) << ::testing::PrintToString(entries_of(global_root()));
        if (c.promotion_fault != 0) {
            // A rename that fails happens after the point where cancellation could stop the
            // install, and it ends the operation as failed.
            EXPECT_EQ(state.value(), skills::SkillOperationState::kFailed);
        }
    }
    // The loop looks only inside the root, so the place next to it is checked separately.
    EXPECT_FALSE(fs::exists(global_root().parent_path() / "escape"));
}

TEST_F(GitHubInstallTest, DestinationAppearingBeforeTheRenameIsNeverReplaced) {
    // Even an empty folder that appears at the last moment stays; a plain
    // rename would silently put the skill in its place.
    FakeFetch fetch{pdf_candidate()};
    // By the time "promoting" is announced the earlier look at the destination has passed, so only
    // the rename itself can notice the new folder.
    auto phases = [&](std::string_view phase) {
        if (phase == "promoting") fs::create_directory(global_root() / "pdf");
    };
    // An occupant found this late is an error, whereas one found earlier is answered with the
    // AlreadyInstalled result.
    EXPECT_EQ(installer_text(install(SkillManagementScope::Global, fetch, phases)),
              "GitHub skill operation failed: skill is already installed at the selected scope");
    EXPECT_EQ(entries_of(global_root()), std::set<std::string>{"pdf"});
    EXPECT_TRUE(entries_of(global_root() / "pdf").empty());
    EXPECT_EQ(operation.value(), skills::SkillOperationState::kFailed);
}

// Cancelling after the rename comes too late: the request is answered with Completed and the skill
// stays in place.
TEST_F(GitHubInstallTest, CancellationAfterThePromotionGuardStillInstalls) {
    FakeFetch fetch{pdf_candidate()};
    skills::SkillOperationStatus answered{};
    auto phases = [&](std::string_view phase) {
        if (phase == "installed") answered = skills::request_install_cancellation(operation);
    };
    ASSERT_TRUE(install(SkillManagementScope::Global, fetch, phases));
    EXPECT_EQ(answered, skills::SkillOperationStatus::Completed);
    EXPECT_TRUE(fs::exists(global_root() / "pdf" / "SKILL.md"));
}

// The links replace either the scope root itself or a folder above it, because checking only the
// last component would miss the second kind.
TEST_F(GitHubInstallTest, ScopeRootLinkedOutOfItsBaseIsRefusedAndNothingIsWrittenThere) {
    struct Case {
        std::string name;
        SkillManagementScope scope;
        fs::path link;
    };
    const std::vector<Case> cases{
        {"global root is a link", SkillManagementScope::Global, global_root()},
        {"a folder above the global root is a link", SkillManagementScope::Global, home / ".moradel-zaver"},
        {"workspace root is a link", SkillManagementScope::Workspace, workspace_root()},
        {"a folder above the workspace root is a link", SkillManagementScope::Workspace, workspace / ".agents"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new empty folder for each case, so anything found in it afterwards was written by that
        // case.
        const test_support::TempDir outside("vez-outside");
        // Both trees are cleared because c.link must not exist yet when the link is created, and
        // earlier cases may have left folders there.
        fs::remove_all(home / ".moradel-zaver");
        fs::remove_all(workspace / ".agents");
        fs::create_directories(c.link.parent_path());
        fs::create_symlink(outside.path(), c.link);
        FakeFetch fetch{pdf_candidate()};
        auto result = install(c.scope, fetch);
        EXPECT_EQ(installer_text(result), "GitHub skill operation failed: installation scope is unavailable");
        // An installer that created missing folders through the link would leave a trace here even
        // if it stopped before writing the skill.
        EXPECT_TRUE(entries_of(outside.path()).empty()) << ::testing::PrintToString(entries_of(outside.path()));
        fs::remove(c.link);
    }
}

// ---------------------------------------------------------------- update

class GitHubUpdateTest : public GitHubInstallTest {
protected:
    // Puts version A of "pdf" into the global root by a real install. The target can be looked up
    // only after that, since it comes from the catalog listing.
    void SetUp() override {
        installed_ = std::get<records::InstallResult::Installed>(install_ok(SkillManagementScope::Global,
                                                                            pdf_candidate()).outcome).provenance;
        target_ = target_of("pdf");
    }
    // Builds a target from the current listing instead of by hand. The id of an installed skill
    // contains its commit, so a target taken before an update no longer describes the skill after
    // it and has to be looked up again.
    skills::SkillManagementTarget target_of(std::string_view name) {
        for (const auto& e : skills::list_skills(roots)) {
            if (e.manifest.name == name && e.scope == SkillManagementScope::Global) {
                return {.id = e.id, .name = e.manifest.name, .scope = e.scope};
            }
        }
        // Records the failure without stopping the test; the caller goes on with an empty target.
        ADD_FAILURE() << "no skill " << name;
        return {};
    }
    // Updates the skill that SetUp installed. "expected" is the commit the user reviewed, and
    // nullopt accepts whichever commit the fetch delivers. "faults" makes renames fail on purpose.
    std::expected<records::UpdateResult, skills::SkillManagementError> update(
        FakeFetch& fetch, const std::optional<std::string>& expected = std::nullopt,
        const skills::GitHubSkillSource& source = kSource, skills::PromotionFaults* faults = nullptr) {
        return skills::update_skill_from_candidate(roots, target_, source, expected, true, fetch.fetch(), faults);
    }
    fs::path folder() const { return global_root() / "pdf"; }

    records::InstallProvenance installed_;
    skills::SkillManagementTarget target_;
};

std::string update_text(const std::expected<records::UpdateResult, skills::SkillManagementError>& result) {
    return result ? std::string("success") : result.error().display();
}

// An update is allowed only for a skill whose recorded owner, repository and path match the given
// source. A local skill has no such record.
TEST_F(GitHubUpdateTest, RefusesSkillsNotInstalledFromThatSourceBeforeFetching) {
    test_support::write_skill(global_root(), "local");
    FakeFetch fetch{pdf_candidate(kCommitB)};
    const std::string not_managed = "skill directory is not managed by Moradel and cannot be removed";
    EXPECT_EQ(update_text(skills::update_skill_from_candidate(roots, target_of("local"), kSource, std::nullopt, true,
                                                              fetch.fetch())),
              not_managed);
    // Each round changes a single field: the owner, then the repository, then the path. The ref is
    // left out because updating to another ref of the same source is permitted.
    for (int field = 0; field < 3; ++field) {
        auto source = kSource;
        (field == 0 ? source.owner : field == 1 ? source.repository : source.path) = "other";
        EXPECT_EQ(update_text(update(fetch, std::nullopt, source)), not_managed);
    }
    EXPECT_EQ(update_text(skills::update_skill_from_candidate(roots, target_, kSource, std::nullopt, false, fetch.fetch())),
              "user-originated authorization is required for this operation");
    // Five refused attempts share this counter, and none of them reached the fetch.
    EXPECT_EQ(fetch.calls, 0);
}

TEST_F(GitHubUpdateTest, MismatchedCandidateIsRefusedBeforeAnyLockOrWrite) {
    // Approving first puts review state on disk, so the tree comparison below also proves that a
    // refusal does not reset it.
    ASSERT_TRUE(skills::approve_skill_trust(roots, target_, true));
    const auto root_before = tree_of(global_root());
    struct Case {
        std::string name;
        skills::GitHubSkillCandidate candidate;
        std::optional<std::string> expected;
        std::string error;
    };
    // The first row offers commit B although A was reviewed. The second gives no reviewed commit,
    // so that check cannot refuse it and the name mismatch is what counts.
    const std::vector<Case> cases{
        {"reviewed commit differs", pdf_candidate(kCommitB), kCommitA,
         "GitHub skill operation failed: GitHub candidate changed after review; inspect the source again"},
        {"candidate names another skill",
         make_candidate("other", {{"SKILL.md", test_support::skill_markdown("other")}}, kCommitB), std::nullopt,
         "GitHub skill operation failed: invalid SKILL.md: candidate skill name differs from the installed skill"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A held lock would answer "in progress": the refusal comes first.
        FakeFetch fetch{c.candidate};
        // The lock appears during the fetch, after the early checks and before the update would
        // take the lock itself.
        fetch.during = [&] { test_support::write_bytes(global_root() / ".moradel-install.lock", ""); };
        EXPECT_EQ(update_text(update(fetch, c.expected)), c.error);
        // Removed before comparing, since the snapshot was taken without it.
        fs::remove(global_root() / ".moradel-install.lock");
        EXPECT_EQ(tree_of(global_root()), root_before);
    }
}

TEST_F(GitHubUpdateTest, SameCommitAndContentIsAlreadyUpToDateAndTouchesNothing) {
    // Approval and the disabled flag are set beforehand because an update that went through would
    // reset the first; both have to survive here.
    ASSERT_TRUE(skills::approve_skill_trust(roots, target_, true));
    ASSERT_TRUE(skills::set_skill_enabled(roots, target_, false));
    const auto before = tree_of(global_root());
    // Read from disk after the approval, because the answer must equal the record as it stands now
    // and not as it was first installed.
    const auto record = json::parse<records::InstallProvenance>(
        test_support::read_bytes(folder() / ".moradel-provenance.json"));
    ASSERT_TRUE(record);
    auto source = kSource;
    source.requested_ref = "v1";  // another name for the same commit
    FakeFetch fetch{pdf_candidate(kCommitA)};
    auto result = update(fetch, kCommitA, source);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(*result, (records::UpdateResult{records::UpdateResult::AlreadyUpToDate{*record}}));
    // The update was asked for under "v1", but with nothing to change the record keeps the ref it
    // was installed from.
    EXPECT_EQ(record->requested_ref, "main");
    EXPECT_EQ(json::write_compact(json::to_value(*result)), "{\"AlreadyUpToDate\":" + json::write_compact(json::to_value(*record)) + "}");
    EXPECT_EQ(tree_of(global_root()), before);
}

TEST_F(GitHubUpdateTest, UpdateSwapsTheFolderAndResetsTheReview) {
    ASSERT_TRUE(skills::approve_skill_trust(roots, target_, true));
    ASSERT_TRUE(skills::set_skill_enabled(roots, target_, false));
    // Confirms that a reviewed checksum is stored now, so finding it empty after the update really
    // shows a reset.
    ASSERT_TRUE(skills::load_skill_management_state(global_root())->skills.at("pdf").reviewed_checksum);

    auto source = kSource;
    source.requested_ref = "release";
    // The new version drops scripts/run.sh and adds references/notes.md. Copying over the old
    // folder instead of swapping it would leave the script behind.
    const auto candidate = make_candidate(
        "pdf", {{"SKILL.md", test_support::skill_markdown("pdf", "Does it better.")}, {"references/notes.md", "new\n"}},
        kCommitB);
    FakeFetch fetch{candidate};
    auto result = update(fetch, kCommitB, source);
    ASSERT_TRUE(result) << result.error().display();
    const auto& updated = std::get<records::UpdateResult::Updated>(result->outcome);
    EXPECT_EQ(updated.previous_commit_sha, kCommitA);
    // Starts from the old record and changes only what an update may change: the ref, commit,
    // checksum and time. Any other difference fails the comparison.
    records::InstallProvenance expected = installed_;
    expected.requested_ref = "release";
    expected.commit_sha = kCommitB;
    expected.checksum_sha256 = candidate.checksum_sha256;
    // The time cannot be predicted, so it is taken from the result and checked on its own below to
    // be no earlier than the install.
    expected.installed_at_unix_secs = updated.provenance.installed_at_unix_secs;
    EXPECT_EQ(updated.provenance, expected);
    EXPECT_GE(updated.provenance.installed_at_unix_secs, installed_.installed_at_unix_secs);
    EXPECT_EQ(json::write_compact(json::to_value(*result)), "{\"Updated\":{\"previous_commit_sha\":\"" + kCommitA +
                                                "\",\"provenance\":" + json::write_compact(json::to_value(expected)) + "}}");

    // Only the new files, and the provenance rewritten compactly.
    EXPECT_EQ(tree_of(folder()), (std::map<std::string, std::string>{
                                     {".moradel-provenance.json", json::write_compact(expected)},
                                     {"SKILL.md", test_support::skill_markdown("pdf", "Does it better.")},
                                     {"references", "/"},
                                     {"references/notes.md", "new\n"}}));
    // The lock, the staging folder and the backup of the old version are gone; the management file
    // stays because it now holds the reset state.
    EXPECT_EQ(entries_of(global_root()), (std::set<std::string>{"pdf", std::string(skills::kManagementFileName)}));
    // The user's choice to disable the skill outlives the update, while trust and the reviewed
    // checksum do not, as they applied to the old content.
    EXPECT_EQ(skills::load_skill_management_state(global_root())->skills.at("pdf"),
              (records::PersistedSkillState{.enabled = false, .trust = SkillTrust::NeedsReview, .reviewed_checksum = {}}));
    // Looked up again because the id now contains commit B.
    const auto details = skills::get_skill_details(roots, target_of("pdf"));
    ASSERT_TRUE(details);
    EXPECT_EQ(details->trust, SkillTrust::NeedsReview);
    EXPECT_EQ(details->checksum_sha256, candidate.checksum_sha256);
}

// No management file exists before this update, so the enabled flag has to come from the listing,
// where a skill without stored state counts as enabled. The update then writes it down.
TEST_F(GitHubUpdateTest, EnabledStateComesFromTheViewWhenNothingIsStored) {
    FakeFetch fetch{pdf_candidate(kCommitB, "echo 2\n")};
    ASSERT_TRUE(update(fetch));
    EXPECT_EQ(skills::load_skill_management_state(global_root())->skills.at("pdf"),
              (records::PersistedSkillState{.enabled = true, .trust = SkillTrust::NeedsReview, .reviewed_checksum = {}}));
    EXPECT_EQ(test_support::read_bytes(folder() / "scripts" / "run.sh"), "echo 2\n");
}

TEST_F(GitHubUpdateTest, RefusalsUnderTheLockLeaveTheInstalledSkillUnchanged) {
    // "while_fetching" spoils the installation after the early checks have passed, so the checks
    // repeated under the lock must catch it. "undo" takes back just that change, after which the
    // tree has to equal the earlier snapshot.
    struct Case {
        std::string name;
        std::function<void()> while_fetching;
        std::function<void()> undo;
        int promotion_fault;
        std::string error;
    };
    const std::string prefix = "GitHub skill operation failed: ";
    const fs::path link = folder() / "scripts" / "link";
    const std::vector<Case> cases{
        {"link planted in the installed folder", [&] { fs::create_symlink("/etc/passwd", link); },
         [&] { fs::remove(link); }, 0, prefix + "repository skill contains an unsafe symlink or path"},
        {"lock held", [&] { test_support::write_bytes(global_root() / ".moradel-install.lock", ""); },
         [&] { fs::remove(global_root() / ".moradel-install.lock"); }, 0,
         prefix + "another skill installation is in progress in this scope"},
        {"installed folder replaced by one without provenance",
         [&] {
             // Moved out of the skills root, so that the folder left under the skill's name is an
             // empty one without provenance.
             fs::rename(folder(), global_root().parent_path() / "aside");
             fs::create_directory(folder());
         },
         [&] {
             // fs::remove throws on a folder that is not empty, so this step also shows that
             // nothing was written into the replacement.
             fs::remove(folder());
             fs::rename(global_root().parent_path() / "aside", folder());
         },
         0, prefix + "skill is already installed at the selected scope"},
        {"promotion fails, old version restored", [] {}, [] {}, EIO, prefix + "installer I/O failed"},
        {"promotion not permitted, old version restored", [] {}, [] {}, EPERM,
         prefix + "installation destination is not writable"},
        {"invalid new SKILL.md", [] {}, [] {}, 0, prefix + "invalid SKILL.md: manifest validation failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Covers the whole home folder and not just the skills root, so leftovers beside the root
        // are seen too.
        const auto before = tree_of(home);
        // Only the last case needs a candidate with a broken manifest; the others must get past
        // validation to reach their own failure.
        FakeFetch fetch{c.name == "invalid new SKILL.md" ? make_candidate("pdf", {{"SKILL.md", "no front matter"}}, kCommitB)
                                                         : pdf_candidate(kCommitB, "echo 2\n")};
        fetch.during = c.while_fetching;
        // With a count of 1 only the promotion rename fails and the one that puts the old version
        // back succeeds. The next test uses 2 to make both fail.
        skills::PromotionFaults faults{.error_number = c.promotion_fault, .count = 1};
        EXPECT_EQ(update_text(update(fetch, std::nullopt, kSource, &faults)), c.error);
        c.undo();
        EXPECT_EQ(tree_of(home), before);
    }
    EXPECT_EQ(entries_of(global_root()), std::set<std::string>{"pdf"});

    // A link already there when the update starts is refused while the
    // skill's details are read, before anything is fetched.
    fs::create_symlink("/etc/passwd", link);
    FakeFetch fetch{pdf_candidate(kCommitB)};
    EXPECT_EQ(update_text(update(fetch)), "skill content contains a symlink or unsafe filesystem entry");
    // The fetch is skipped entirely, unlike in the first case above, where the link appeared
    // during the download.
    EXPECT_EQ(fetch.calls, 0);
}

// When putting the new version in place and restoring the old one both fail, the staging folder
// holds the only copy of the user's skill, so it must not be cleaned up.
TEST_F(GitHubUpdateTest, FailedRestoreKeepsThePreviousInstallationInTheStagingFolder) {
    const auto before = tree_of(folder());
    FakeFetch fetch{pdf_candidate(kCommitB, "echo 2\n")};
    skills::PromotionFaults faults{.error_number = EIO, .count = 2};
    EXPECT_EQ(update_text(update(fetch, std::nullopt, kSource, &faults)),
              "GitHub skill operation failed: installer I/O failed");
    const auto entries = entries_of(global_root());
    // One entry means that "pdf" is missing from its place and the lock was released.
    ASSERT_EQ(entries.size(), 1U) << ::testing::PrintToString(entries);
    const std::string staging = *entries.begin();
    // rfind with position 0 can match only at the start, so this tests for the prefix.
    EXPECT_EQ(staging.rfind(".moradel-update-", 0), 0U);
    // The backup is complete, including its provenance file, since tree_of compares every entry
    // with its bytes.
    EXPECT_EQ(tree_of(global_root() / staging / ".previous-installation"), before);
}

TEST_F(GitHubInstallTest, ASkillNamedLikeTheUpdatesBackupUpdatesLikeAnyOther) {
    // The update keeps its backup as ".previous-installation", with a leading dot. This skill has
    // the same name without the dot, so the new version and the backup must not collide in the
    // staging folder.
    const std::string name = "previous-installation";
    install_ok(SkillManagementScope::Global,
               make_candidate(name, {{"SKILL.md", test_support::skill_markdown(name)}}, kCommitA));
    skills::SkillManagementTarget target;
    // Only one skill is installed here, so the loop ends with that one.
    for (const auto& e : skills::list_skills(roots)) target = {.id = e.id, .name = e.manifest.name, .scope = e.scope};
    FakeFetch fetch{make_candidate(name, {{"SKILL.md", test_support::skill_markdown(name, "Newer.")}}, kCommitB)};
    auto updated = skills::update_skill_from_candidate(roots, target, kSource, std::nullopt, true, fetch.fetch());
    ASSERT_TRUE(updated) << updated.error().display();
    EXPECT_EQ(test_support::read_bytes(global_root() / name / "SKILL.md"), test_support::skill_markdown(name, "Newer."));
    EXPECT_EQ(entries_of(global_root()), (std::set<std::string>{name, std::string(skills::kManagementFileName)}));
}

// A skill name may hold any lowercase letter, not only ASCII ones, and up
// to 64 of them, so more than 64 bytes; what the installer puts in place
// under such a name must stay manageable.
TEST_F(GitHubInstallTest, ASkillWithANonAsciiNameCanBeViewedUpdatedAndRemoved) {
    std::string long_name;
    // Each letter takes two bytes in UTF-8: 33 letters are within a limit of 64 characters, but 66
    // bytes would break one counted in bytes.
    for (int i = 0; i < 33; ++i) long_name += "\u00e9";  // 66 bytes
    for (const std::string& name : {std::string("caf\u00e9-\u00fcber"), long_name}) {
        SCOPED_TRACE(name);
        // Looks the skill up afresh on each call. If it is not listed, the target comes back empty
        // and the name check below fails.
        const auto target_named = [&] {
            skills::SkillManagementTarget target;
            for (const auto& e : skills::list_skills(roots)) {
                if (e.manifest.name == name) target = {.id = e.id, .name = e.manifest.name, .scope = e.scope};
            }
            return target;
        };
        install_ok(SkillManagementScope::Global,
                   make_candidate(name, {{"SKILL.md", test_support::skill_markdown(name)}}, kCommitA));
        const skills::SkillManagementTarget target = target_named();
        ASSERT_EQ(target.name, name);

        auto details = skills::get_skill_details(roots, target);
        ASSERT_TRUE(details) << details.error().display();
        ASSERT_TRUE(details->provenance);
        EXPECT_EQ(details->provenance->commit_sha, kCommitA);

        FakeFetch fetch{make_candidate(name, {{"SKILL.md", test_support::skill_markdown(name, "Newer.")}}, kCommitB)};
        auto updated = skills::update_skill_from_candidate(roots, target, kSource, std::nullopt, true, fetch.fetch());
        ASSERT_TRUE(updated) << updated.error().display();
        EXPECT_EQ(test_support::read_bytes(global_root() / name / "SKILL.md"),
                  test_support::skill_markdown(name, "Newer."));

        // A new lookup is needed because the update changed the commit and with it the id.
        // Removing the skill also leaves the root clear for the next name.
        auto removed = skills::uninstall_skill(roots, target_named(), true);
        ASSERT_TRUE(removed) << removed.error().display();
        EXPECT_FALSE(fs::exists(global_root() / name));
    }
}

TEST_F(GitHubUpdateTest, ScopeRootReachedThroughALinkIsRefused) {
    // The link stays inside the home folder, so the catalog still finds the
    // skill; writing through it is refused all the same.
    fs::rename(home / ".moradel-zaver", home / "real");
    fs::create_symlink(home / "real", home / ".moradel-zaver");
    // Taken through the real folder, so the comparison does not depend on the link.
    const auto before = tree_of(home / "real");
    FakeFetch fetch{pdf_candidate(kCommitB, "echo 2\n")};
    // target_ is still good after the move, because the id of a GitHub skill is made of its source
    // and commit and not of its folder's path.
    EXPECT_EQ(update_text(update(fetch)), "GitHub skill operation failed: installation scope is unavailable");
    EXPECT_EQ(tree_of(home / "real"), before);
}

// ---------------------------------------------------- through the client

class GitHubInstallFromServerTest : public test_support::FakeGitHubTest, protected test_support::SkillRootsFixture {};

// The whole path in one run: the client resolves a branch to a commit, the skill is downloaded and
// installed, then updated from a second branch whose script differs.
TEST_F(GitHubInstallFromServerTest, InstallsThenUpdatesToAnotherBranch) {
    const std::string v1 = test_support::FakeGitHubServer::sha_of("v1");
    const std::string v2 = test_support::FakeGitHubServer::sha_of("v2");
    test_support::FakeRepository repo;
    repo.branches["main"] = v1;
    repo.branches["next"] = v2;
    // README.md lies outside skills/pdf, so it must not turn up in the installed folder.
    repo.commits[v1].files = {{"skills/pdf/SKILL.md", test_support::skill_markdown("pdf")},
                              {"skills/pdf/scripts/run.sh", "echo 1\n"},
                              {"README.md", "elsewhere"}};
    repo.commits[v2].files = {{"skills/pdf/SKILL.md", test_support::skill_markdown("pdf")},
                              {"skills/pdf/scripts/run.sh", "echo 2\n"}};
    server().set_repository("octo", "tools", repo);
    const auto client = server().client();
    const fs::path folder = global_root() / "pdf";

    skills::SkillOperationState operation;
    auto installed = skills::install_github_skill(roots, kSource, operation, SkillManagementScope::Global, true, client);
    ASSERT_TRUE(installed) << installed.error().display();
    const auto& record = std::get<records::InstallResult::Installed>(installed->outcome).provenance;
    EXPECT_EQ(record.commit_sha, v1);
    EXPECT_EQ(record.checksum_sha256, *skills::compute_skill_checksum(folder));
    EXPECT_EQ(entries_of(folder), (std::set<std::string>{".moradel-provenance.json", "SKILL.md", "scripts"}));

    skills::SkillManagementTarget target;
    for (const auto& e : skills::list_skills(roots)) target = {.id = e.id, .name = e.manifest.name, .scope = e.scope};
    auto source = kSource;
    source.requested_ref = "next";
    // v2 is passed as the reviewed commit, so the update goes through only if "next" still
    // resolves to it.
    auto updated = skills::update_github_skill(roots, target, source, v2, true, client);
    ASSERT_TRUE(updated) << updated.error().display();
    const auto& swapped = std::get<records::UpdateResult::Updated>(updated->outcome);
    EXPECT_EQ(swapped.previous_commit_sha, v1);
    EXPECT_EQ(swapped.provenance.commit_sha, v2);
    EXPECT_EQ(swapped.provenance.requested_ref, "next");
    EXPECT_EQ(test_support::read_bytes(folder / "scripts" / "run.sh"), "echo 2\n");
    // The recorded checksum is compared with one computed from the folder, which ties the record
    // to the bytes actually written.
    EXPECT_EQ(swapped.provenance.checksum_sha256, *skills::compute_skill_checksum(folder));
    EXPECT_EQ(entries_of(global_root()), (std::set<std::string>{"pdf", std::string(skills::kManagementFileName)}));
}

// A listed path whose piece is ".." followed by a NUL byte (JSON "\u0000")
// is not ".." as text, but the file system reads names only up to the NUL:
// written as it stands it would climb out of the staged skill folder, out of
// the skill root and out of the workspace.
TEST_F(GitHubInstallFromServerTest, PathPiecesEndingAtANulByteAreRefusedAndNothingIsWritten) {
    const std::string v1 = test_support::FakeGitHubServer::sha_of("v1");
    // The length is given because a constructor taking only the pointer would stop at the NUL. The
    // five bytes are two dots, NUL, "x" and the slash.
    const std::string climb("..\0x/", 5);
    std::string escaping = "skills/pdf/";
    // Counted from the staged skill folder, the climbs lead to the staging folder, the skills
    // root, .agents, the workspace and finally the folder above it.
    for (int i = 0; i < 5; ++i) escaping += climb;
    escaping += "escaped.txt";
    test_support::FakeRepository repo;
    repo.branches["main"] = v1;
    repo.commits[v1].files = {{"skills/pdf/SKILL.md", test_support::skill_markdown("pdf")}, {escaping, "outside\n"}};
    server().set_repository("octo", "tools", repo);
    const auto client = server().client();

    skills::SkillOperationState operation;
    auto installed =
        skills::install_github_skill(roots, kSource, operation, SkillManagementScope::Workspace, true, client);
    // From ws/.agents/skills/.moradel-skill-XXXXXX/pdf five climbs reach the
    // folder holding the workspace.
    EXPECT_FALSE(fs::exists(workspace.parent_path() / "escaped.txt"));
    // One climb fewer would end here, in the workspace itself.
    EXPECT_FALSE(fs::exists(workspace / "escaped.txt"));
    // The checks on disk stand before this one because a failed ASSERT ends the test, and a
    // wrongly accepted path should still show where it wrote.
    ASSERT_FALSE(installed);
    EXPECT_EQ(installer_text(installed), "GitHub skill operation failed: skill path contains traversal or an unsafe component");
    EXPECT_FALSE(fs::exists(workspace_root() / "pdf"));
}

TEST_F(GitHubInstallFromServerTest, CancellingWhileTheDownloadHangsLeavesNothing) {
    const std::string v1 = test_support::FakeGitHubServer::sha_of("v1");
    test_support::FakeRepository repo;
    repo.branches["main"] = v1;
    repo.commits[v1].files = {{"skills/pdf/SKILL.md", test_support::skill_markdown("pdf")}};
    server().set_repository("octo", "tools", repo);
    const std::string hanging = test_support::FakeGitHubServer::raw_path("octo", "tools", v1, "skills/pdf/SKILL.md");
    // The server accepts the request for this file and then sends nothing, so the install can end
    // only through cancellation.
    server().set_override(hanging, test_support::FakeResponse{.stall_before_headers = true});
    const auto client = server().client();

    skills::SkillOperationState operation;
    // Filled in by the install thread and read only after the join, so it needs no lock.
    std::optional<std::expected<records::InstallResult, skills::SkillManagementError>> result;
    std::jthread install([&] {
        result = skills::install_github_skill(roots, kSource, operation, SkillManagementScope::Global, true, client);
    });
    const auto reached = [&] {
        for (const auto& request : server().requests()) {
            if (request.path == hanging) return true;
        }
        return false;
    };
    bool arrived = true;
    // The number of requests made before the hanging one is not assumed. Each pass waits for one
    // more request than the last and looks again, until the path is seen or 20 seconds pass
    // without the count being reached.
    for (std::size_t count = 1; arrived && !reached(); ++count) {
        arrived = server().wait_for_requests(count, std::chrono::seconds(20));
    }
    // Signalled even if the request never arrived, so that the join below is not left waiting for
    // an install nobody stops.
    skills::signal_operation_cancellation(operation);
    install.join();
    // Released only after the join: the install must return while the server is still silent, or
    // it would merely have been freed by the answer.
    server().release_stalls();
    EXPECT_TRUE(arrived);
    ASSERT_TRUE(result);
    EXPECT_EQ(installer_text(*result), "GitHub skill operation failed: installation was cancelled");
    // Even the folders leading to the skills root are absent, so nothing is created on disk before
    // the download has finished.
    EXPECT_TRUE(entries_of(home).empty());
}

}  // namespace
