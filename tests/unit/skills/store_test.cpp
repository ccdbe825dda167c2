/*
 * Checks the on-disk skill store against real files in a temporary folder: content checksum,
 * management state, scope lock, scope root checks and provenance records. The fixture hands each
 * test a fresh home and the path of a skills root below it, and leaves that root uncreated. A test
 * brings the root into being by writing a skill, by taking the scope lock, or by planting a link
 * in its place. Saving management state takes the held lock as an argument, so the lock comes
 * first there. Failures are compared by error kind, or by exact display text.
 */
#include "skills/store.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "skills/content.hpp"
#include "support/files.hpp"
#include "support/skill_tree.hpp"
#include "support/temp_dir.hpp"

namespace {

using skills::SkillManagementErrorKind;
namespace fs = std::filesystem;

// Two lowercase digits per byte, high half first, so the byte 0x0A gives "0a" and keeps its
// leading zero.
std::string hex(const unsigned char* bytes, unsigned int n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// The content checksum computed the slow, obvious way: sort by path bytes,
// then each file as u64 big-endian path length, path, u64 big-endian
// content length, content.
std::string reference_checksum(std::vector<std::pair<std::string, std::string>> files) {
    // Pairs compare by path first, and std::string compares as unsigned bytes, so "SKILL.md" sorts
    // before "references/guide.md" because 'S' is below 'r'. Callers may therefore list the files
    // in whatever order they like.
    std::sort(files.begin(), files.end());
    std::string message;
    auto length = [&](std::uint64_t n) {
        // Eight bytes, most significant first: the path "SKILL.md" has length 8 and adds seven
        // zero bytes and then 0x08. The fixed width keeps path and content from running into one
        // another.
        for (int shift = 56; shift >= 0; shift -= 8) message += static_cast<char>((n >> shift) & 0xFF);
    };
    for (const auto& [path, contents] : files) {
        length(path.size());
        message += path;
        length(contents.size());
        message += contents;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(message.data(), message.size(), digest, &n, EVP_sha256(), nullptr);
    return hex(digest, n);
}

// The members build on one another in declaration order: home needs tmp, and root needs home.
class SkillStore : public ::testing::Test {
protected:
    test_support::TempDir tmp;
    fs::path home = tmp.path() / "home";
    fs::path root = home / ".moradel-zaver" / "skills";
    void SetUp() override { fs::create_directories(home); }
};

TEST_F(SkillStore, ChecksumFollowsTheLengthPrefixedRule) {
    const fs::path skill = test_support::write_skill(root, "pdf");
    test_support::write_skill_resource(skill, "scripts/run.sh", "echo hi\n");
    test_support::write_skill_resource(skill, "references/guide.md", "");
    // Here the provenance name belongs to a folder two levels down. What lies below it is left out
    // of the checksum, just like the provenance file at the top of the skill.
    test_support::write_skill_resource(skill, "references/deep/.moradel-provenance.json/x", "ignored");
    test_support::write_skill_resource(skill, ".moradel-provenance.json", "{}");
    // An empty folder has no entry in the expected list, so it must not affect the checksum.
    fs::create_directories(skill / "empty");
    const std::string expected = reference_checksum({{"SKILL.md", test_support::read_bytes(skill / "SKILL.md")},
                                                     {"scripts/run.sh", "echo hi\n"},
                                                     {"references/guide.md", ""}});
    EXPECT_EQ(skills::compute_skill_checksum(skill), expected);

    // The contents stay the same and the path grows from 19 to 20 bytes, which shows that names
    // are hashed too.
    fs::rename(skill / "references/guide.md", skill / "references/guide2.md");
    EXPECT_NE(skills::compute_skill_checksum(skill), expected);
}

TEST_F(SkillStore, ContentLimitsAndUnsafeEntries) {
    const fs::path skill = root / "many";
    fs::create_directories(skill);
    // 255 empty files plus "big" make 256 files holding exactly kMaxSkillContentBytes, so both
    // limits are met at once and the checksum still succeeds.
    for (int i = 0; i < 255; ++i) test_support::write_bytes(skill / ("f" + std::to_string(i)), "");
    test_support::write_bytes(skill / "big", std::string(skills::kMaxSkillContentBytes, 'x'));
    EXPECT_TRUE(skills::compute_skill_checksum(skill));
    // File number 257 adds no bytes, so the refusal comes from the file count.
    test_support::write_bytes(skill / "f255", "");
    EXPECT_EQ(skills::compute_skill_checksum(skill).error().kind, SkillManagementErrorKind::InvalidContent);
    // Back to 256 files, with one byte in f0 putting the total one over the byte limit. This pins
    // the limit to the sum of the sizes, since no single file exceeds it.
    fs::remove(skill / "f255");
    test_support::write_bytes(skill / "f0", "y");
    EXPECT_EQ(skills::compute_skill_checksum(skill).error().kind, SkillManagementErrorKind::InvalidContent);

    const fs::path linked = test_support::write_skill(root, "linked");
    // The link bears the name the checksum skips and points inside the skill, yet it is still
    // refused. Skipping a name must not skip the check on the entry's type.
    fs::create_symlink("SKILL.md", linked / ".moradel-provenance.json");
    EXPECT_EQ(skills::compute_skill_checksum(linked).error().kind, SkillManagementErrorKind::UnsafeEntry);
    EXPECT_EQ(skills::remove_skill_tree(linked).error().kind, SkillManagementErrorKind::UnsafeEntry);
    // A refused removal leaves the skill's own file in place.
    EXPECT_TRUE(fs::exists(linked / "SKILL.md"));
    const fs::path fifo = test_support::write_skill(root, "fifo");
    ASSERT_EQ(::mkfifo((fifo / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(skills::compute_skill_checksum(fifo).error().kind, SkillManagementErrorKind::UnsafeEntry);
}

TEST_F(SkillStore, ManagementStateReadsStrictlyAndSavesCompactly) {
    auto lock = skills::acquire_scope_install_lock(root);  // creates the root
    ASSERT_TRUE(lock);
    // The state file does not exist yet, and that loads as the default state instead of an error.
    EXPECT_EQ(skills::load_skill_management_state(root), records::SkillManagementState{});
    const fs::path file = root / skills::kManagementFileName;

    // The input uses the trust word "user_approved", lists b before a and leaves fields out.
    // Loading maps the word to Trusted and fills in defaults; saving writes "trusted", sorts the
    // names and spells out each field.
    test_support::write_bytes(file, R"({"schema_version":1,"skills":{"b":{"trust":"user_approved"},"a":{}}})");
    auto loaded = skills::load_skill_management_state(root);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->skills.at("a"), records::PersistedSkillState{});
    EXPECT_EQ(loaded->skills.at("b").trust, records::SkillTrust::Trusted);
    ASSERT_TRUE(skills::save_skill_management_state(*lock, *loaded));
    EXPECT_EQ(test_support::read_bytes(file),
              R"({"schema_version":1,"skills":{"a":{"enabled":true,"trust":null,"reviewed_checksum":null},)"
              R"("b":{"enabled":true,"trust":"trusted","reviewed_checksum":null}}})");
    EXPECT_EQ(test_support::permission_bits(file), 0600U);

    // In order: an unsupported version, no version, a repeated key, text after the object, and
    // something that is not JSON.
    for (const char* bad : {R"({"schema_version":2})", R"({"skills":{}})", R"({"schema_version":1,"schema_version":1})",
                            R"({"schema_version":1} x)", "nope"}) {
        test_support::write_bytes(file, bad);
        EXPECT_EQ(skills::load_skill_management_state(root).error().kind, SkillManagementErrorKind::CorruptState) << bad;
    }
    test_support::write_bytes(tmp.path() / "real.json", R"({"schema_version":1})");
    // The name has to be free first, because create_symlink fails on an existing entry.
    fs::remove(file);
    fs::create_symlink(tmp.path() / "real.json", file);
    EXPECT_EQ(skills::load_skill_management_state(root).error().kind, SkillManagementErrorKind::CorruptState);
}

TEST_F(SkillStore, LockIsAMarkerFileThatExcludesAndIsRemoved) {
    {
        auto first = skills::acquire_scope_install_lock(root);
        ASSERT_TRUE(first);
        EXPECT_TRUE(fs::exists(root / skills::kInstallLockName));
        // A second attempt in the same process is turned down with Busy while the first lock is
        // held.
        EXPECT_EQ(skills::acquire_scope_install_lock(root).error().kind, SkillManagementErrorKind::Busy);
    }
    EXPECT_FALSE(fs::exists(root / skills::kInstallLockName));
    // A folder with the marker's name also counts as a held lock, so the caller gets the ordinary
    // busy text.
    fs::create_directories(root / skills::kInstallLockName);
    EXPECT_EQ(skills::acquire_scope_install_lock(root).error().display(),
              "skill management is busy in this scope; retry shortly");
}

TEST_F(SkillStore, ScopeRootMustBeARealFolderInsideItsBase) {
    const fs::path outside = tmp.path() / "outside";
    fs::create_directories(outside);
    fs::create_directories(home / ".moradel-zaver");
    fs::create_directory_symlink(outside, root);
    EXPECT_EQ(skills::acquire_scope_install_lock(root).error().kind, SkillManagementErrorKind::UnsafeEntry);
    // Still empty, so no marker file was created through the link.
    EXPECT_TRUE(fs::is_empty(outside));

    const fs::path workspace = tmp.path() / "ws";
    fs::create_directories(workspace);
    // Now the parent is the link and "skills" does not exist yet. Creating the root without
    // checking its parents would make outside/skills.
    fs::create_directory_symlink(outside, workspace / ".agents");
    EXPECT_EQ(skills::acquire_scope_install_lock(workspace / ".agents" / "skills").error().kind,
              SkillManagementErrorKind::UnsafeEntry);
    EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(SkillStore, ProvenanceReadAndAtomicRewrite) {
    EXPECT_EQ(skills::read_install_provenance(root, "..").error().display(),
              "GitHub source owner, repository, ref, or path is invalid");
    // 101 characters is too long for a skill name, even though each character is a plain letter.
    EXPECT_EQ(skills::read_install_provenance(root, std::string(101, 'a')).error().kind,
              skills::GitHubInstallErrorKind::InvalidSource);
    const fs::path skill = test_support::write_skill(root, "pdf");
    // The outer result is a success and the inner optional is empty: a skill without a provenance
    // file is not an error.
    EXPECT_EQ(*skills::read_install_provenance(root, "pdf"), std::nullopt);
    // A file that cannot be parsed is reported with the same text as a checksum mismatch.
    test_support::write_bytes(skill / ".moradel-provenance.json", "{");
    EXPECT_EQ(skills::read_install_provenance(root, "pdf").error().display(),
              "installed skill checksum does not match provenance");

    records::InstallProvenance record{.owner = "o", .repository = "r", .skill_name = "pdf", .schema_version = 1};
    // The broken file from above is still there, so the write below replaces an existing entry and
    // the two inode numbers can be compared.
    const ino_t before = test_support::inode_of(skill / ".moradel-provenance.json");
    ASSERT_TRUE(skills::write_install_provenance(skill, record, skills::ProvenanceLayout::Pretty));
    EXPECT_NE(test_support::inode_of(skill / ".moradel-provenance.json"), before);  // replaced, not truncated
    EXPECT_TRUE(test_support::read_bytes(skill / ".moradel-provenance.json").starts_with("{\n  \"owner\": "));
    EXPECT_EQ(*skills::read_install_provenance(root, "pdf"), std::optional(record));

    fs::remove(skill / ".moradel-provenance.json");
    // A folder cannot be replaced by the record. The listing afterwards also shows that the
    // refused write left no temporary file in the skill.
    fs::create_directories(skill / ".moradel-provenance.json");
    EXPECT_EQ(skills::write_install_provenance(skill, record).error().kind, SkillManagementErrorKind::UnsafeEntry);
    EXPECT_EQ(test_support::folder_names(skill), (std::vector<std::string>{".moradel-provenance.json", "SKILL.md"}));
}

}  // namespace
