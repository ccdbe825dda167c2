/*
 * Maps each error kind to the fixed text shown to users. The three display methods are switches
 * over their own enum, and the management one calls the installer one when it wraps such an error.
 * Carried text is appended for a few kinds, while system error codes are left out of the result.
 */
#include "skills/errors.hpp"

namespace skills {

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a kind is added. The return after it serves only a value outside the enum.
std::string SkillError::display() const {
    switch (kind) {
        case SkillErrorKind::InvalidIdentity: return "skill identity is invalid";
        case SkillErrorKind::InvalidName:
            // The limits here and in the description text below are plain literals, so a change to
            // the accepted lengths has to be repeated in both strings.
            return "SKILL.md name must be 1-64 lowercase letters, numbers, or hyphens, without edge hyphens";
        case SkillErrorKind::InvalidDescription:
            return "SKILL.md description must be nonempty and at most 1024 characters";
        case SkillErrorKind::NotTrusted: return "skill is not trusted for agent-selected activation";
        case SkillErrorKind::NotFound: return "skill was not found";
        // The detail is appended as it is: "missing field" gives "skill content is invalid:
        // missing field", and an empty detail leaves the text ending in a colon and a space.
        case SkillErrorKind::InvalidContent: return "skill content is invalid: " + detail;
        case SkillErrorKind::Io: return "skill I/O failed: " + detail;
    }
    return "skill was not found";
}

// Of the members besides `kind`, only `detail` can reach the text, and only for InvalidSkill.
std::string GitHubInstallError::display() const {
    switch (kind) {
        case GitHubInstallErrorKind::InvalidSource: return "GitHub source owner, repository, ref, or path is invalid";
        case GitHubInstallErrorKind::UnsafePath: return "skill path contains traversal or an unsafe component";
        // One kind stands for a missing repository and a missing ref, so the text names both and
        // suggests what to check.
        case GitHubInstallErrorKind::NotFound:
            return "repository or requested ref was not found; check spelling and public visibility";
        case GitHubInstallErrorKind::PrivateRepository: return "repository is private; only public repositories are supported";
        case GitHubInstallErrorKind::RateLimited: return "GitHub rate limited this request; retry later";
        case GitHubInstallErrorKind::TimedOut: return "GitHub request timed out";
        case GitHubInstallErrorKind::UnsafeResponse: return "GitHub returned an unsafe redirect or unsupported response";
        case GitHubInstallErrorKind::SizeLimit: return "download exceeds the configured installer size limits";
        case GitHubInstallErrorKind::MissingSkillMd: return "skill directory does not contain SKILL.md";
        case GitHubInstallErrorKind::InvalidSkill: return "invalid SKILL.md: " + detail;
        case GitHubInstallErrorKind::UnsafeEntry: return "repository skill contains an unsafe symlink or path";
        case GitHubInstallErrorKind::AlreadyInstalled: return "skill is already installed at the selected scope";
        case GitHubInstallErrorKind::InstallInProgress: return "another skill installation is in progress in this scope";
        case GitHubInstallErrorKind::ScopeUnavailable: return "installation scope is unavailable";
        case GitHubInstallErrorKind::WorkspaceUnavailable: return "workspace root is unavailable";
        case GitHubInstallErrorKind::DestinationNotWritable: return "installation destination is not writable";
        case GitHubInstallErrorKind::Cancelled: return "installation was cancelled";
        case GitHubInstallErrorKind::ChecksumMismatch: return "installed skill checksum does not match provenance";
        case GitHubInstallErrorKind::CandidateChanged: return "GitHub candidate changed after review; inspect the source again";
        // The cause stays in `io`; a caller that needs the error code has to read that member,
        // since this text is the same for every code.
        case GitHubInstallErrorKind::Io: return "installer I/O failed";
        case GitHubInstallErrorKind::RequestFailed: return "GitHub request failed";
    }
    // Reached only by a value outside the enum, which then reads like RequestFailed.
    return "GitHub request failed";
}

// Works like the other two, except that an Installer error builds its text from a second error
// object.
std::string SkillManagementError::display() const {
    switch (kind) {
        case SkillManagementErrorKind::NotFound: return "skill was not found in the requested scope";
        case SkillManagementErrorKind::Ambiguous:
            return "skill identity is ambiguous; select an exact skill identity and scope";
        case SkillManagementErrorKind::NotManaged: return "skill directory is not managed by Moradel and cannot be removed";
        case SkillManagementErrorKind::ContentChanged: return "skill content changed; review it again before trusting it";
        case SkillManagementErrorKind::Busy: return "skill management is busy in this scope; retry shortly";
        case SkillManagementErrorKind::WorkspaceUnavailable: return "workspace scope is unavailable";
        case SkillManagementErrorKind::AuthorizationRequired:
            return "user-originated authorization is required for this operation";
        // Covers more than links: collect_skill_files also reports FIFOs, sockets and devices with
        // this kind.
        case SkillManagementErrorKind::UnsafeEntry: return "skill content contains a symlink or unsafe filesystem entry";
        case SkillManagementErrorKind::CorruptState: return "skill management state is corrupt or unsafe";
        // The file walk gives this kind when a skill has too many files or too many bytes, so it
        // does not always point at a malformed manifest.
        case SkillManagementErrorKind::InvalidContent: return "skill content is invalid";
        case SkillManagementErrorKind::Io: return "skill management I/O failed";
        // The nested text follows the prefix: a wrapped RateLimited reads "GitHub skill operation
        // failed: GitHub rate limited this request; retry later". `installer` has meaning only for
        // this kind.
        case SkillManagementErrorKind::Installer: return "GitHub skill operation failed: " + installer.display();
    }
    return "skill management I/O failed";
}

}  // namespace skills
