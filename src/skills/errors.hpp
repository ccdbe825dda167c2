#pragma once
// The closed error sets of skills: SkillError for manifests, the catalog and
// activation; GitHubInstallError for the installer and provenance reading;
// SkillManagementError for the management operations, which wraps an
// installer error. Every variant has one fixed display text.

#include <cstdint>
#include <expected>
#include <string>

#include "platform/io_error.hpp"

namespace skills {

enum class SkillErrorKind : std::uint8_t {
    InvalidIdentity,
    InvalidName,
    InvalidDescription,
    NotTrusted,
    NotFound,
    InvalidContent,  // carries a text
    Io,              // carries a text
};

struct SkillError {
    SkillErrorKind kind = SkillErrorKind::NotFound;
    std::string detail{};  // the carried text of InvalidContent and Io

    [[nodiscard]] std::string display() const;
    friend bool operator==(const SkillError&, const SkillError&) = default;
};

enum class GitHubInstallErrorKind : std::uint8_t {
    InvalidSource,
    UnsafePath,
    NotFound,
    PrivateRepository,
    RateLimited,
    TimedOut,
    UnsafeResponse,
    SizeLimit,
    MissingSkillMd,
    InvalidSkill,  // carries a text
    UnsafeEntry,
    AlreadyInstalled,
    InstallInProgress,
    ScopeUnavailable,
    WorkspaceUnavailable,
    DestinationNotWritable,
    Cancelled,
    ChecksumMismatch,
    CandidateChanged,
    Io,  // carries the system error, never shown
    RequestFailed,
};

struct GitHubInstallError {
    GitHubInstallErrorKind kind = GitHubInstallErrorKind::Io;
    std::string detail{};       // the text of InvalidSkill
    platform::IoError io{};     // the cause of Io

    [[nodiscard]] std::string display() const;
    friend bool operator==(const GitHubInstallError&, const GitHubInstallError&) = default;
};

enum class SkillManagementErrorKind : std::uint8_t {
    NotFound,
    Ambiguous,
    NotManaged,
    ContentChanged,
    Busy,
    WorkspaceUnavailable,
    AuthorizationRequired,
    UnsafeEntry,
    CorruptState,
    InvalidContent,
    Io,         // carries the system error, never shown
    Installer,  // carries a GitHubInstallError
};

struct SkillManagementError {
    SkillManagementErrorKind kind = SkillManagementErrorKind::Io;
    platform::IoError io{};
    GitHubInstallError installer{};

    [[nodiscard]] std::string display() const;
    friend bool operator==(const SkillManagementError&, const SkillManagementError&) = default;
};

inline SkillManagementError management_error(SkillManagementErrorKind kind) { return SkillManagementError{.kind = kind}; }
inline SkillManagementError management_io_error(platform::IoError io) {
    return SkillManagementError{.kind = SkillManagementErrorKind::Io, .io = io};
}
inline SkillManagementError wrap_installer_error(GitHubInstallError error) {
    return SkillManagementError{.kind = SkillManagementErrorKind::Installer, .installer = std::move(error)};
}

// The failing results of each error set, for `return fail(...)` in the
// files that produce them: one copy, brought in with a using-declaration.
namespace failures {
inline std::unexpected<GitHubInstallError> fail(GitHubInstallErrorKind kind) {
    return std::unexpected(GitHubInstallError{.kind = kind});
}
inline std::unexpected<SkillManagementError> failure(SkillManagementErrorKind kind) {
    return std::unexpected(management_error(kind));
}
inline std::unexpected<SkillManagementError> last_io_failure() {
    return std::unexpected(management_io_error(platform::last_io_error()));
}
}  // namespace failures

}  // namespace skills
