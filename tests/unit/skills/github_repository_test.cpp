/*
 * Exercises skill discovery and download against a fake GitHub server. A typical test publishes
 * one commit, sometimes overrides a single answer, calls a discovery or fetch function through the
 * server's client, and compares the error kind, the returned value or the number of raw downloads.
 * The operations resolve the branch, read the tree listing and then download files, so a refusal
 * with zero raw downloads was decided from the listing. Cases in one test share the server, so a
 * later case calls reset() before it publishes. The last group stalls a chosen answer to test the
 * deadline, cancellation and shutdown.
 */
#include "skills/github_repository.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "skills/content.hpp"
#include "support/fake_github_fixture.hpp"
#include "support/skill_tree.hpp"
#include "support/temp_dir.hpp"

namespace {

using skills::GitHubInstallError;
using Kind = skills::GitHubInstallErrorKind;
using skills::SkillFile;
using test_support::FakeCommit;
using test_support::FakeGitHubServer;
using test_support::FakeRepository;
using test_support::FakeResponse;
using test_support::FakeTreeEntry;

// Owner and repository also appear spelled out in tree_path() and in the branch override of the
// deadline test, so a change here has to be made there too.
const std::string kOwner = "octo";
const std::string kRepo = "skills";
// Doubles as the size limit for one file: the cases below accept exactly this many bytes and
// refuse one more.
constexpr std::uint64_t kMiB = 1024 * 1024;

using test_support::installer_error_kind;

// Ties one commit id, one repository and the branch "main" together, so that what publish() stores
// is what source() asks for and what raw() and tree_path() address.
class GitHubRepositoryTest : public test_support::FakeGitHubTest {
protected:
    const std::string commit = FakeGitHubServer::sha_of("head");

    // One repository whose "main" branch is `content`.
    void publish(FakeCommit content) {
        // The branch points at the same id under which the commit is stored; without that match
        // the branch would resolve to a commit the server does not hold.
        FakeRepository repo;
        repo.branches["main"] = commit;
        repo.commits[commit] = std::move(content);
        server().set_repository(kOwner, kRepo, std::move(repo));
    }

    // An empty path stands for the whole repository as the skill. The branch has to be the one
    // publish() fills.
    static skills::GitHubSkillSource source(std::string path = "") { return {kOwner, kRepo, "main", std::move(path)}; }

    // Counts file downloads only, leaving out the branch and tree requests. Expecting zero after
    // an earlier case works only because reset() also empties the request log.
    std::size_t raw_requests() const {
        std::size_t count = 0;
        for (const auto& request : server().requests()) count += request.is_raw() ? 1 : 0;
        return count;
    }

    // Gives the key under which set_override() replaces the download of one file; the path is
    // relative to the repository root, not to the skill folder.
    std::string raw(const std::string& path) const { return FakeGitHubServer::raw_path(kOwner, kRepo, commit, path); }
    std::string tree_path() const { return "/repos/octo/skills/git/trees/" + commit; }
};

// ---- discovery ----

TEST_F(GitHubRepositoryTest, DiscoveryListsUsableManifestsInPathOrder) {
    FakeCommit content;
    // The last two names look close to a manifest but do not count: the file name must be exactly
    // "SKILL.md", in this case and as a whole path component. A plain "ends with SKILL.md" test
    // would wrongly take "x/NOTSKILL.md".
    content.files = {
        {"SKILL.md", test_support::skill_markdown("root-skill", "At the root.")},
        {"a/SKILL.md", test_support::skill_markdown("alpha", "In a.")},
        {"a-b/SKILL.md", test_support::skill_markdown("other-name", "Name differs from the folder.")},
        {"a/b/SKILL.md", test_support::skill_markdown("deep", "In a/b.")},
        {"broken/SKILL.md", "no front matter"},
        {"big/SKILL.md", test_support::skill_markdown("big")},
        {"notes/skill.md", test_support::skill_markdown("lower-case")},
        {"x/NOTSKILL.md", test_support::skill_markdown("suffix")},
    };
    // In git, mode 120000 is a symbolic link, 040000 a folder and 160000 a submodule. All three
    // paths end like a manifest, yet only regular files may be listed as skills, so these are
    // passed over without an error.
    content.extra_entries = {
        {"link/SKILL.md", "120000", "blob", 10},
        {"folder/SKILL.md", "040000", "tree", std::nullopt},
        {"module/SKILL.md", "160000", "commit", std::nullopt},
    };
    // Listed as over 1 MiB: skipped without a download.
    FakeRepository repo;
    repo.branches["main"] = commit;
    repo.commits[commit] = content;
    // The fake lists this entry with a size but no contents. At 1048577 bytes it is one byte over
    // the limit, and discovery drops it while the other skills are still returned.
    repo.commits[commit].extra_entries.push_back({"huge/SKILL.md", "100644", "blob", kMiB + 1});
    server().set_repository(kOwner, kRepo, repo);

    // The source's skill path plays no part.
    auto result = skills::discover_repository_skills(server().client(), source("somewhere/else"));
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->commit_sha, commit);
    // The order follows the full manifest path, not the folder. "a-b/SKILL.md" comes before
    // "a/SKILL.md" although "a" alone would come before "a-b", and "a/SKILL.md" comes before
    // "a/b/SKILL.md" because capital "S" sorts before "b".
    const std::vector<skills::DiscoveredSkill> expected = {
        {"", "root-skill", "At the root."},
        {"a-b", "other-name", "Name differs from the folder."},  // "-" sorts before "/"
        {"a", "alpha", "In a."},
        {"a/b", "deep", "In a/b."},
        {"big", "big", "Does a thing."},
    };
    // The comparison covers order as well as content. The "broken" manifest is absent, so one
    // unreadable manifest costs only its own entry and not the whole discovery.
    EXPECT_EQ(result->skills, expected);
    // SKILL.md, a, a-b, a/b, big and broken were downloaded; nothing else.
    EXPECT_EQ(raw_requests(), 6U);

    // The keys come out in alphabetical order. Only the start of the text is compared, which pins
    // the commit id and the first skill.
    const std::string text = json::write_compact(skills::discovery_result_value(*result));
    EXPECT_TRUE(text.starts_with(R"({"commit_sha":")" + commit +
                                 R"(","skills":[{"description":"At the root.","name":"root-skill","path":""},)"))
        << text;
}

TEST_F(GitHubRepositoryTest, DiscoveryFailures) {
    // Builds the folders "s100", "s101" and so on, each with one valid manifest. All carry the
    // skill name "s", so the accepted case also shows that repeated names are no reason to refuse.
    const auto manifests = [](int count) {
        FakeCommit content;
        for (int i = 0; i < count; ++i) {
            content.files["s" + std::to_string(100 + i) + "/SKILL.md"] = test_support::skill_markdown("s");
        }
        return content;
    };
    {
        SCOPED_TRACE("64 manifests are accepted");
        publish(manifests(64));
        auto result = skills::discover_repository_skills(server().client(), source());
        ASSERT_TRUE(result);
        EXPECT_EQ(result->skills.size(), 64U);
    }
    {
        SCOPED_TRACE("65 entries, even with folders and links among them, fail before any download");
        server().reset();
        // 62 real manifests and 3 other entries make 65, one above the limit. Had only regular
        // files been counted, this commit would pass.
        FakeCommit content = manifests(62);
        content.extra_entries = {{"f/SKILL.md", "040000", "tree", std::nullopt},
                                 {"g/SKILL.md", "120000", "blob", 4},
                                 {"h/SKILL.md", "160000", "commit", std::nullopt}};
        publish(content);
        EXPECT_EQ(installer_error_kind(skills::discover_repository_skills(server().client(), source())), Kind::SizeLimit);
        EXPECT_EQ(raw_requests(), 0U);
    }
    struct Case {
        std::string name;
        FakeCommit content;
        Kind expected;
    };
    // One front matter never closes and the other entry is a link, so nothing usable remains.
    // Discovery then reports a missing manifest instead of succeeding with an empty list.
    FakeCommit all_skipped;
    all_skipped.files = {{"broken/SKILL.md", "---\nname: x\n"}};
    all_skipped.extra_entries = {{"link/SKILL.md", "120000", "blob", 4}};
    // The path holds a single backslash. Unlike a link or a broken manifest, it makes the whole
    // discovery fail, even though "ok/SKILL.md" is valid and the bad entry is only a folder.
    FakeCommit unsafe_folder;
    unsafe_folder.files = {{"ok/SKILL.md", test_support::skill_markdown("ok")}};
    unsafe_folder.extra_entries = {{"a\\b/SKILL.md", "040000", "tree", std::nullopt}};
    // A truncated listing may leave out manifests, so it is refused even when the part that did
    // arrive is usable.
    FakeCommit truncated;
    truncated.files = {{"ok/SKILL.md", test_support::skill_markdown("ok")}};
    truncated.truncated = true;
    // With no sizes in the listing, the limit cannot be applied beforehand and has to hold during
    // the download. The body is a whole manifest plus 1 MiB, so it is over by the manifest's
    // length.
    FakeCommit unlisted_size;
    unlisted_size.files = {{"big/SKILL.md", test_support::skill_markdown("big") + std::string(kMiB, 'x')}};
    unlisted_size.omit_sizes = true;
    const std::vector<Case> cases = {
        {"all skipped", all_skipped, Kind::MissingSkillMd},
        {"nothing at all", FakeCommit{}, Kind::MissingSkillMd},
        {"unsafe path anywhere", unsafe_folder, Kind::UnsafePath},
        {"truncated listing", truncated, Kind::SizeLimit},
        {"a download over 1 MiB", unlisted_size, Kind::SizeLimit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server().reset();
        publish(c.content);
        EXPECT_EQ(installer_error_kind(skills::discover_repository_skills(server().client(), source())), c.expected);
    }
}

TEST_F(GitHubRepositoryTest, TreeAnswersThatCannotBeUsed) {
    // A complete entry without "size", which is an optional key. It is used in the oversized case,
    // so that the length is the only thing wrong with that answer.
    const std::string good_entry = R"({"path":"SKILL.md","mode":"100644","type":"blob"})";
    struct Case {
        std::string name;
        FakeResponse response;
        Kind expected;
    };
    // Each body breaks one rule of the tree answer. A repeated key is refused even when both
    // values agree, and so is a second JSON value after a complete first one. In the last case the
    // padding alone is already kMaxTreeBytes long, so the text around it pushes the body over, and
    // a chunked answer announces no length in advance.
    const std::vector<Case> cases = {
        {"not JSON", FakeResponse{.body = "nope"}, Kind::UnsafeResponse},
        {"missing truncated", FakeResponse{.body = R"({"tree":[]})"}, Kind::UnsafeResponse},
        {"duplicate key", FakeResponse{.body = R"({"tree":[],"truncated":false,"truncated":false})"},
         Kind::UnsafeResponse},
        {"entry without mode", FakeResponse{.body = R"({"tree":[{"path":"SKILL.md","type":"blob"}],"truncated":false})"},
         Kind::UnsafeResponse},
        {"size of the wrong type",
         FakeResponse{.body = R"({"tree":[{"path":"SKILL.md","mode":"100644","type":"blob","size":"1"}],"truncated":false})"},
         Kind::UnsafeResponse},
        {"two values", FakeResponse{.body = R"({"tree":[],"truncated":false} {})"}, Kind::UnsafeResponse},
        {"over 4 MiB",
         FakeResponse{.body = R"({"tree":[)" + good_entry + R"(],"truncated":false,"pad":")" +
                              std::string(skills::kMaxTreeBytes, ' ') + "\"}",
                      .chunked = true},
         Kind::SizeLimit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server().reset();
        publish(FakeCommit{.files = {{"SKILL.md", test_support::skill_markdown("root")}}});
        // Replaces the tree answer only. The branch still resolves through the published commit,
        // so the failure can come from nowhere but the listing.
        server().set_override(tree_path(), c.response);
        EXPECT_EQ(installer_error_kind(skills::fetch_skill_candidate(server().client(), source())), c.expected);
    }
    // Unknown keys are ignored, a null size is no size.
    server().reset();
    publish(FakeCommit{.files = {{"SKILL.md", test_support::skill_markdown("root")}}});
    // The listing comes from this override, but SKILL.md itself is still served from the published
    // commit, which is where the name "root" below comes from.
    server().set_override(
        tree_path(),
        FakeResponse{.body = R"({"sha":"x","url":"u","tree":[{"path":"SKILL.md","mode":"100644","type":"blob","size":null,"sha":"y"}],"truncated":false})"});
    auto candidate = skills::fetch_skill_candidate(server().client(), source());
    ASSERT_TRUE(candidate) << candidate.error().display();
    EXPECT_EQ(candidate->manifest_name, "root");
}

// ---- candidate download ----

TEST_F(GitHubRepositoryTest, CandidateHoldsTheSkillFolderSorted) {
    FakeCommit content;
    // "skills/pdf-other" and "skills/pdf.txt" begin with the same letters as the wanted folder, so
    // matching has to include the slash after "skills/pdf". "Z" is empty and must still be kept
    // and counted as a file.
    content.files = {
        {"skills/pdf/SKILL.md", test_support::skill_markdown("pdf-tools", "Reads PDFs.")},
        {"skills/pdf/scripts/run.sh", "#!/bin/sh\necho run\n"},
        {"skills/pdf/README", "read me"},
        {"skills/pdf/docs/a b é~%.txt", "encoded in the download address"},
        {"skills/pdf/Z", ""},
        {"skills/pdf-other/SKILL.md", test_support::skill_markdown("other")},
        {"skills/pdf.txt", "outside"},
        {"README.md", "outside"},
    };
    // The first three entries would be refused inside the skill folder, but lie outside it and so
    // do no harm. The last one lies inside: a plain folder entry is accepted and adds nothing to
    // the file count.
    content.extra_entries = {
        {"skills/other/link", "120000", "blob", 3},      // outside: ignored
        {"vendor/module", "160000", "commit", std::nullopt},
        {"bad\\path/file", "100644", "blob", 1},
        {"skills/pdf/empty-folder", "040000", "tree", std::nullopt},
    };
    publish(content);

    auto candidate = skills::fetch_skill_candidate(server().client(), source("skills/pdf"));
    ASSERT_TRUE(candidate) << candidate.error().display();
    EXPECT_EQ(candidate->manifest_name, "pdf-tools");
    EXPECT_EQ(candidate->description, "Reads PDFs.");
    EXPECT_EQ(candidate->commit_sha, commit);
    std::vector<std::string> paths;
    std::uint64_t bytes = 0;
    for (const SkillFile& file : candidate->files) {
        paths.push_back(file.path);
        bytes += file.contents.size();
    }
    // Paths are relative to the skill folder and sorted by byte value, so the capitals in
    // "README", "SKILL.md" and "Z" come before "docs" and "scripts". The index 3 used below
    // depends on this order.
    EXPECT_EQ(paths, (std::vector<std::string>{"README", "SKILL.md", "Z", "docs/a b é~%.txt", "scripts/run.sh"}));
    EXPECT_EQ(candidate->files[3].contents, "encoded in the download address");
    EXPECT_EQ(candidate->file_count, 5U);
    EXPECT_EQ(candidate->total_bytes, bytes);

    // The same files in a folder give the same content checksum.
    test_support::TempDir folder;
    // Writes the downloaded files to disk to show that the checksum depends on relative paths and
    // contents, not on where the files came from. An installed folder can thus be compared with a
    // candidate.
    for (const SkillFile& file : candidate->files) {
        test_support::write_skill_resource(folder.path(), file.path, file.contents);
    }
    auto on_disk = skills::compute_skill_checksum(folder.path());
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(candidate->checksum_sha256, *on_disk);
    EXPECT_EQ(skills::compute_candidate_checksum(candidate->files), *on_disk);

    // The whole text is compared, so any added, renamed or reordered key fails here. The file
    // contents are not part of this value.
    const std::string text = json::write_compact(skills::candidate_value(*candidate));
    EXPECT_EQ(text, R"({"checksum_sha256":")" + *on_disk + R"(","commit_sha":")" + commit +
                        R"(","description":"Reads PDFs.","file_count":5,"manifest_name":"pdf-tools","total_bytes":)" +
                        std::to_string(bytes) + "}");

    // The whole repository as the skill.
    server().reset();
    publish(FakeCommit{.files = {{"SKILL.md", test_support::skill_markdown("root")}, {"a/b", "c"}}});
    auto root = skills::fetch_skill_candidate(server().client(), source(""));
    ASSERT_TRUE(root) << root.error().display();
    EXPECT_EQ(root->file_count, 2U);
    EXPECT_EQ(root->files[1].path, "a/b");
}

TEST_F(GitHubRepositoryTest, CandidateRefusals) {
    const std::string manifest = test_support::skill_markdown("pdf");
    // Starts from a commit that would be accepted for path "s" and adds only what the case needs,
    // so the addition or the requested path explains the refusal.
    const auto with = [&](std::vector<FakeTreeEntry> extra, std::map<std::string, std::string> files = {}) {
        FakeCommit content;
        content.files = {{"s/SKILL.md", manifest}};
        content.files.insert(files.begin(), files.end());
        content.extra_entries = std::move(extra);
        return content;
    };
    struct Case {
        std::string name;
        FakeCommit content;
        std::string path;
        Kind expected;
    };
    // For "link typed as tree" the mode decides over the type. The reserved provenance name is
    // refused as a file and also as a folder at any depth tried here. For the paths "", "q" and
    // "s/SKILL.md" a manifest does exist somewhere, but not directly below the requested path,
    // which is what counts.
    const std::vector<Case> cases = {
        {"submodule", with({{"s/mod", "160000", "commit", std::nullopt}}), "s", Kind::UnsafeEntry},
        {"symbolic link", with({{"s/link", "120000", "blob", 5}}), "s", Kind::UnsafeEntry},
        {"link typed as tree", with({{"s/dir", "120000", "tree", std::nullopt}}), "s", Kind::UnsafeEntry},
        {"unknown type", with({{"s/odd", "100644", "tag", 1}}), "s", Kind::UnsafeEntry},
        {"unsafe path inside", with({{"s/a\\b", "100644", "blob", 1}}), "s", Kind::UnsafePath},
        {"listed over 1 MiB", with({{"s/big", "100644", "blob", kMiB + 1}}), "s", Kind::SizeLimit},
        {"provenance file", with({}, {{"s/.moradel-provenance.json", "{}"}}), "s", Kind::UnsafeEntry},
        {"provenance folder", with({}, {{"s/x/.moradel-provenance.json/y", "{}"}}), "s", Kind::UnsafeEntry},
        {"path names a file", with({}), "s/SKILL.md", Kind::MissingSkillMd},
        {"path names nothing", with({}), "t", Kind::MissingSkillMd},
        {"root without SKILL.md", with({}), "", Kind::MissingSkillMd},
        {"only a nested SKILL.md", with({}, {{"q/r/SKILL.md", manifest}}), "q", Kind::MissingSkillMd},
        {"broken manifest", FakeCommit{.files = {{"s/SKILL.md", "---\nname: [\n---\n"}}}, "s", Kind::InvalidSkill},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server().reset();
        publish(c.content);
        auto candidate = skills::fetch_skill_candidate(server().client(), source(c.path));
        EXPECT_EQ(installer_error_kind(candidate), c.expected);
        // A broken manifest shows only after its download, so this kind is left out of the
        // zero-download check. Testing the candidate first keeps error() from being read on a
        // success, which the line above has already reported.
        if (c.expected == Kind::InvalidSkill && !candidate) {
            EXPECT_TRUE(candidate.error().display().starts_with("invalid SKILL.md: ")) << candidate.error().display();
        } else if (c.expected != Kind::InvalidSkill) {
            EXPECT_EQ(raw_requests(), 0U);  // refused from the listing alone
        }
    }
}

TEST_F(GitHubRepositoryTest, CandidateFileCountAndSizeLimits) {
    // The count includes SKILL.md, which is why the loop starts at 1: many(257) makes the manifest
    // and 256 small files.
    const auto many = [](std::size_t count) {
        FakeCommit content;
        content.files["s/SKILL.md"] = test_support::skill_markdown("many");
        for (std::size_t i = 1; i < count; ++i) content.files["s/f" + std::to_string(1000 + i)] = "x";
        return content;
    };
    publish(many(256));
    auto accepted = skills::fetch_skill_candidate(server().client(), source("s"));
    ASSERT_TRUE(accepted) << accepted.error().display();
    EXPECT_EQ(accepted->file_count, 256U);

    server().reset();
    publish(many(257));
    EXPECT_EQ(installer_error_kind(skills::fetch_skill_candidate(server().client(), source("s"))), Kind::SizeLimit);
    EXPECT_EQ(raw_requests(), 0U);

    // Ten files of 1 MiB, SKILL.md included: exactly the total limit.
    const auto sized = [](std::uint64_t extra, bool listed_sizes) {
        FakeCommit content;
        const std::string manifest = test_support::skill_markdown("heavy");
        content.files["s/SKILL.md"] = manifest;
        content.files["s/part0"] = std::string(kMiB - manifest.size(), 'p');
        for (int i = 1; i < 10; ++i) content.files["s/part" + std::to_string(i)] = std::string(kMiB, 'p');
        if (extra > 0) content.files["s/zz"] = std::string(extra, 'z');
        content.omit_sizes = !listed_sizes;
        return content;
    };
    server().reset();
    publish(sized(0, true));
    auto exact = skills::fetch_skill_candidate(server().client(), source("s"));
    ASSERT_TRUE(exact) << exact.error().display();
    EXPECT_EQ(exact->total_bytes, skills::kMaxCandidateBytes);

    server().reset();
    publish(sized(1, true));
    EXPECT_EQ(installer_error_kind(skills::fetch_skill_candidate(server().client(), source("s"))), Kind::SizeLimit);
    EXPECT_EQ(raw_requests(), 0U);  // the listed sizes already tell

    server().reset();
    // The same single byte too many, now without listed sizes, so the total has to be kept while
    // the files arrive. No download count is checked, since downloads are needed to notice it.
    publish(sized(1, false));
    EXPECT_EQ(installer_error_kind(skills::fetch_skill_candidate(server().client(), source("s"))), Kind::SizeLimit);
}

TEST(GitHubCandidateFiles, Validation) {
    const SkillFile manifest{"SKILL.md", "---\nname: a\ndescription: b\n---\n"};
    struct Case {
        std::string name;
        std::vector<SkillFile> files;
        // No value means the list is accepted.
        std::optional<Kind> expected;
    };
    // The rules known from the tree listing are applied again to a plain list of files, with no
    // server involved. A list can also name the same path twice, which is refused even though the
    // manifest is present.
    const std::vector<Case> cases = {
        {"manifest alone", {manifest}, std::nullopt},
        {"empty list", {}, Kind::MissingSkillMd},
        {"no manifest", {{"README", "x"}}, Kind::MissingSkillMd},
        {"nested manifest only", {{"a/SKILL.md", "x"}}, Kind::MissingSkillMd},
        {"duplicate", {manifest, {"a", "1"}, {"a", "2"}}, Kind::UnsafeEntry},
        {"traversal", {manifest, {"../a", "1"}}, Kind::UnsafePath},
        {"absolute", {manifest, {"/a", "1"}}, Kind::UnsafePath},
        {"provenance", {manifest, {".moradel-provenance.json", "{}"}}, Kind::UnsafeEntry},
        {"provenance folder", {manifest, {"a/.moradel-provenance.json/b", "{}"}}, Kind::UnsafeEntry},
        {"file of 1 MiB", {manifest, {"a", std::string(kMiB, 'a')}}, std::nullopt},
        {"file over 1 MiB", {manifest, {"a", std::string(kMiB + 1, 'a')}}, Kind::SizeLimit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = skills::validate_candidate_files(c.files);
        // Turns success into an empty optional, so accepted and refused cases go through one
        // comparison.
        EXPECT_EQ(result ? std::nullopt : std::optional<Kind>(result.error().kind), c.expected);
    }
    // Ten full files already reach the total limit, so the 31 bytes of the manifest put the list
    // over it.
    std::vector<SkillFile> heavy = {manifest};
    for (int i = 0; i < 10; ++i) heavy.push_back({"f" + std::to_string(i), std::string(kMiB, 'f')});
    auto over = skills::validate_candidate_files(heavy);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, Kind::SizeLimit);
    // Shortening the last file by the manifest's length, to 1048545 bytes, brings the total to
    // exactly the limit, which is still accepted.
    heavy.back().contents.resize(kMiB - manifest.contents.size());
    EXPECT_TRUE(skills::validate_candidate_files(heavy));

    // The checksum sorts a copy and leaves the list as it was.
    const std::vector<SkillFile> unsorted = {{"b", "2"}, manifest, {"a", "1"}};
    std::vector<SkillFile> sorted = {manifest, {"a", "1"}, {"b", "2"}};
    std::sort(sorted.begin(), sorted.end(), [](const SkillFile& x, const SkillFile& y) { return x.path < y.path; });
    const auto copy = unsorted;
    EXPECT_EQ(skills::compute_candidate_checksum(unsorted), skills::compute_candidate_checksum(sorted));
    EXPECT_EQ(unsorted, copy);
}

// ---- the deadline and the cancellation race ----

TEST_F(GitHubRepositoryTest, DeadlineAbandonsAStalledDownload) {
    publish(FakeCommit{.files = {{"s/SKILL.md", test_support::skill_markdown("s")}, {"s/z-last", "late"}}});
    // Only the last file stalls, after the manifest has been served, so the deadline has to cover
    // the whole operation and a partly finished download must not be returned.
    server().set_override(raw("s/z-last"), FakeResponse{.stall_before_headers = true});
    // The client keeps its 700 ms limit and goes on working after the reset() below, where
    // discovery uses it again.
    const auto client = server().client(skills::GitHubLimits{.operation_deadline = std::chrono::milliseconds(700)});
    const auto started = std::chrono::steady_clock::now();
    auto candidate = skills::fetch_skill_candidate_with_timeout(client, source("s"));
    EXPECT_EQ(installer_error_kind(candidate), Kind::TimedOut);
    EXPECT_EQ(candidate.error().display(), "GitHub request timed out");
    // The bound is far above 700 ms so that a slow machine does not fail the test; it only shows
    // that the call does not wait for the stalled answer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

    server().reset();
    publish(FakeCommit{.files = {{"SKILL.md", test_support::skill_markdown("root")}}});
    // Stalls the branch lookup, the first request of all, to show that the deadline already runs
    // before any listing or download.
    server().set_override("/repos/octo/skills/git/ref/heads/main", FakeResponse{.stall_before_headers = true});
    EXPECT_EQ(installer_error_kind(skills::discover_repository_skills_with_timeout(client, source())), Kind::TimedOut);

    // Within the deadline the result is the operation's own.
    server().reset();
    publish(FakeCommit{.files = {{"SKILL.md", test_support::skill_markdown("root")}}});
    const auto patient = server().client();
    EXPECT_TRUE(skills::discover_repository_skills_with_timeout(patient, source()));
    // The failure of the operation itself passes through the timeout wrapper unchanged and is not
    // reported as a timeout.
    EXPECT_EQ(installer_error_kind(skills::fetch_skill_candidate_with_timeout(patient, source("nothing"))),
              Kind::MissingSkillMd);
}

TEST_F(GitHubRepositoryTest, CancellationDropsTheDownloadInFlight) {
    publish(FakeCommit{.files = {{"s/SKILL.md", test_support::skill_markdown("s")}, {"s/z-last", "late"}}});
    // The headers arrive and the body does not, so the cancellation meets a transfer that has
    // already begun.
    server().set_override(raw("s/z-last"), FakeResponse{.body = "late", .stall_after_headers = true});
    const auto client = server().client();
    const auto operation = skills::new_skill_operation_state();
    // Runs on its own thread so that this one can cancel it. The lambda refers to the client and
    // the operation state, which must be declared before the future: its destructor waits for the
    // thread, and locals are destroyed in reverse order.
    auto pending = std::async(std::launch::async,
                              [&] { return skills::fetch_skill_candidate_or_cancel(*operation, client, source("s")); });
    // Resolution, tree, SKILL.md, then the stalled file.
    ASSERT_TRUE(server().wait_for_requests(4, std::chrono::seconds(10)));
    skills::request_install_cancellation(*operation);
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto result = pending.get();
    EXPECT_EQ(installer_error_kind(result), Kind::Cancelled);
    EXPECT_EQ(result.error().display(), "installation was cancelled");

    // A cancellation requested before the start wins at once.
    EXPECT_EQ(installer_error_kind(skills::discover_repository_skills_or_cancel(*operation, client, source())), Kind::Cancelled);
}

TEST_F(GitHubRepositoryTest, ShutdownEndsTheRaceLikeACancellation) {
    publish(FakeCommit{.files = {{"SKILL.md", test_support::skill_markdown("root")}}});
    // SKILL.md is the third request here, after the branch and the tree, which is the number
    // waited for below.
    server().set_override(raw("SKILL.md"), FakeResponse{.stall_before_headers = true});
    const auto client = server().client();
    const auto operation = skills::new_skill_operation_state();
    // Declared before the future for the same reason as the client: the running thread takes its
    // token from it.
    std::stop_source shutdown;
    auto pending = std::async(std::launch::async, [&] {
        return skills::discover_repository_skills_or_cancel(*operation, client, source(), shutdown.get_token());
    });
    ASSERT_TRUE(server().wait_for_requests(3, std::chrono::seconds(10)));
    // The operation state itself is never cancelled in this test, so the stop token alone has to
    // end the race.
    shutdown.request_stop();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(installer_error_kind(pending.get()), Kind::Cancelled);
}

TEST_F(GitHubRepositoryTest, AFetchThatFinishedFirstKeepsItsResult) {
    publish(FakeCommit{.files = {{"s/SKILL.md", test_support::skill_markdown("s")}}});
    const auto client = server().client();
    const auto operation = skills::new_skill_operation_state();
    auto candidate = skills::fetch_skill_candidate_or_cancel(*operation, client, source("s"));
    ASSERT_TRUE(candidate) << candidate.error().display();
    EXPECT_EQ(candidate->manifest_name, "s");
    skills::request_install_cancellation(*operation);  // too late to matter
    // The candidate was returned by value before the request, so the late cancellation cannot turn
    // it into an error or empty it.
    EXPECT_EQ(candidate->file_count, 1U);

    // Needs a fresh state, because the one above is now cancelled and would give Cancelled instead
    // of the fetch's own error. The temporary lives until the call has returned.
    auto failed = skills::fetch_skill_candidate_or_cancel(*skills::new_skill_operation_state(), client, source("t"));
    EXPECT_EQ(installer_error_kind(failed), Kind::MissingSkillMd);
}

}  // namespace
