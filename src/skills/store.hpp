#pragma once
// What skill management keeps on disk beside the skills: the scope lock, the
// management file of each root, the provenance file of an installed skill,
// and the record of the user's approvals of workspace skills, which lives
// outside every workspace.
//
// Nothing is ever written through a path that a link could redirect: the
// scope root is opened component by component from its base (the home
// folder or the workspace) with O_NOFOLLOW, and files are created and
// renamed relative to that descriptor.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/beneath.hpp"
#include "platform/unique_fd.hpp"
#include "records/skill_records.hpp"
#include "skills/errors.hpp"
#include "skills/identity.hpp"

namespace skills {

inline constexpr std::string_view kManagementFileName = ".moradel-skill-management.json";
inline constexpr std::string_view kInstallLockName = ".moradel-install.lock";

// The global root for Global, the workspace root for Workspace (or
// WorkspaceUnavailable).
std::expected<std::filesystem::path, SkillManagementError> select_scope_root(const SkillRoots& roots,
                                                                             records::SkillManagementScope scope);

// Opens `folder` as a real folder inside `base`: every component below the
// base is opened with O_NOFOLLOW (and created first when `create` holds). A
// folder not below the base, or a link or non-folder on the way:
// UnsafeEntry. Missing without `create`: Io with ENOENT.
std::expected<platform::UniqueFd, SkillManagementError> open_within_base(const std::filesystem::path& base,
                                                                         const std::filesystem::path& folder,
                                                                         bool create);

// The scope lock: the marker file ".moradel-install.lock" created with
// create-new semantics. Removed when the holder is destroyed.
class ScopeLock {
public:
    ScopeLock(ScopeLock&&) = default;
    ScopeLock& operator=(ScopeLock&&) = delete;
    ScopeLock(const ScopeLock&) = delete;
    ScopeLock& operator=(const ScopeLock&) = delete;
    ~ScopeLock();

    [[nodiscard]] int dir_fd() const { return dir_.get(); }
    [[nodiscard]] const std::filesystem::path& root() const { return root_; }

private:
    friend std::expected<ScopeLock, SkillManagementError> acquire_scope_install_lock(const std::filesystem::path&);
    ScopeLock(std::filesystem::path root, platform::UniqueFd dir) : root_(std::move(root)), dir_(std::move(dir)) {}

    std::filesystem::path root_;
    platform::UniqueFd dir_;
};

// Creates the scope root when missing (safely, see open_within_base) and
// takes the lock; an existing entry of the lock's name: Busy.
std::expected<ScopeLock, SkillManagementError> acquire_scope_install_lock(const std::filesystem::path& scope_root);

// 1 to 100 bytes of [A-Za-z0-9._-], neither "." nor "..": one path
// component that needs no quoting, and the rule GitHub has for owner and
// repository names.
bool is_plain_name(std::string_view name);

// The lock file itself, in the open scope root `dir_fd`: created new (EEXIST
// while someone holds it), and removed by its holder.
std::expected<void, platform::IoError> create_install_lock_at(int dir_fd);
void remove_install_lock_at(int dir_fd);

// Writes bytes to `name` in the folder `dir_fd` through a temporary file
// ".tmp" + six random letters or digits (mode 0600), fsync and rename.
std::expected<void, SkillManagementError> replace_file_at(int dir_fd, std::string_view name, std::string_view bytes);

// The management file of a scope root: empty state when absent; a link,
// folder or unreadable JSON: CorruptState.
std::expected<records::SkillManagementState, SkillManagementError> load_skill_management_state(
    const std::filesystem::path& scope_root);
// The same, read beneath the opened scope root.
std::expected<records::SkillManagementState, SkillManagementError> load_skill_management_state(
    const platform::BeneathRoot& scope_root);
std::expected<void, SkillManagementError> save_skill_management_state(const ScopeLock& lock,
                                                                       const records::SkillManagementState& state);

// The provenance of the skill `name` (a plain name or a valid skill name,
// else InvalidSource) in the scope root, none when it has no provenance
// file. Only a regular file is read: a link, FIFO, device or folder in its
// place is UnsafeEntry.
std::expected<std::optional<records::InstallProvenance>, GitHubInstallError> read_install_provenance(
    const std::filesystem::path& scope_root, std::string_view name);
// The same, read beneath the opened skill folder.
std::expected<std::optional<records::InstallProvenance>, GitHubInstallError> read_install_provenance(
    const platform::BeneathRoot& skill_folder);

enum class ProvenanceLayout : std::uint8_t { Compact, Pretty };

// Rewrites the provenance file of a skill folder atomically; something
// other than a regular file in its place: UnsafeEntry.
std::expected<void, SkillManagementError> write_install_provenance(const std::filesystem::path& skill_folder,
                                                                   const records::InstallProvenance& record,
                                                                   ProvenanceLayout layout = ProvenanceLayout::Compact);
// The same for the skill folder `skill_folder` inside the open folder
// `parent_fd`, which spares the links a path would follow on the way.
std::expected<void, SkillManagementError> write_install_provenance_at(
    int parent_fd, const std::string& skill_folder, const records::InstallProvenance& record,
    ProvenanceLayout layout = ProvenanceLayout::Compact);

// The user's own approvals of workspace skills, kept beside the global root
// (in the home folder), never inside a workspace: the canonical skill folder
// and the content checksum that was approved. A repository can ship files
// claiming trust; only this record, written by the user's approval, can
// confirm it.
std::filesystem::path workspace_trust_file(const SkillRoots& roots);

// Whether the user approved the workspace skill at `skill_folder` (canonical)
// with exactly this content checksum. Unreadable or misplaced records
// confirm nothing.
bool workspace_trust_confirmed(const SkillRoots& roots, const std::filesystem::path& skill_folder,
                               std::string_view checksum);

// Records (checksum) or withdraws (nullopt) the approval of a workspace
// skill.
std::expected<void, SkillManagementError> record_workspace_trust(const SkillRoots& roots,
                                                                 const std::filesystem::path& skill_folder,
                                                                 const std::optional<std::string>& checksum);

}  // namespace skills
