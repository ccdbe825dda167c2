#pragma once
// The installer's only way out to the network: anonymous GETs to the GitHub
// API host and the raw-content host, nothing else. Redirects are never
// followed (a 3xx is an unsafe answer), every request is bounded (10 s to
// connect, 20 s in all), and statuses map onto installer errors. Also the
// checks of a skill source (owner, repository, reference, path) and the
// resolution of a reference to one exact commit.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "skills/errors.hpp"

namespace http {
class Client;
class Exchange;
}  // namespace http

namespace skills {

// The public endpoints; no setting changes them.
inline constexpr std::string_view kGitHubApiBase = "https://api.github.com";
inline constexpr std::string_view kGitHubRawBase = "https://raw.githubusercontent.com";
// The web origin recorded as a skill's repository address.
inline constexpr std::string_view kGitHubWebOrigin = "https://github.com";

struct GitHubLimits {
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds request_timeout{20'000};  // connect to the body's last byte
    // One discovery or candidate download as a whole, resolution included.
    std::chrono::milliseconds operation_deadline{120'000};
};

// A validated source: owner, repository, requested reference, skill path.
struct GitHubSkillSource {
    std::string owner;
    std::string repository;
    std::string requested_ref;
    std::string path;  // "/"-separated, relative; empty for the repository root

    friend bool operator==(const GitHubSkillSource&, const GitHubSkillSource&) = default;
};

struct ResolvedGitHubSource {
    std::string owner;
    std::string repository;
    std::string repository_url;  // kGitHubWebOrigin + "/" + owner + "/" + repository
    std::string requested_ref;   // as given, e.g. still "HEAD"
    std::string commit_sha;      // 40 lowercase hex digits
    std::string skill_path;

    friend bool operator==(const ResolvedGitHubSource&, const ResolvedGitHubSource&) = default;
};

// InvalidSource for a bad owner, repository or reference (checked in that
// order), then UnsafePath for a bad path.
std::expected<GitHubSkillSource, GitHubInstallError> validate_github_skill_source(std::string_view owner,
                                                                                   std::string_view repository,
                                                                                   std::string_view requested_ref,
                                                                                   std::string_view path);
// No backslash, no NUL byte, no leading "/", no empty, "." or ".." piece;
// the empty path passes. Else UnsafePath.
std::expected<void, GitHubInstallError> validate_skill_path(std::string_view path);
// 1 to 255 bytes of [A-Za-z0-9._/-], not starting with "-", without ".."
// or "@{". Else InvalidSource.
std::expected<void, GitHubInstallError> validate_ref_name(std::string_view name);
// Exactly 40 hexadecimal digits, either case.
bool is_commit_sha(std::string_view text);
// Letters, digits, "-", ".", "_" and "/" stay; every other byte is %XX.
std::string percent_encode_path(std::string_view text);
std::string encode_path_segments(std::string_view path);

// A 2xx response whose body has not been read yet.
class GitHubResponse {
public:
    explicit GitHubResponse(std::unique_ptr<http::Exchange> exchange);
    GitHubResponse(GitHubResponse&&) noexcept;
    GitHubResponse& operator=(GitHubResponse&&) noexcept;
    ~GitHubResponse();

    [[nodiscard]] std::uint16_t status() const;

private:
    friend std::expected<std::string, GitHubInstallError> read_limited_body(GitHubResponse response,
                                                                            std::uint64_t limit);
    std::unique_ptr<http::Exchange> exchange_;
};

// One per installer operation; read-only once built, safe to share.
class GitHubClient {
public:
    // The public endpoints with the limits above.
    static std::expected<GitHubClient, GitHubInstallError> create();
    // Other https base URLs (no path, no trailing "/") and limits. For tests
    // only: neither the command line nor the protocol reaches it.
    static std::expected<GitHubClient, GitHubInstallError> for_endpoints(std::string api_base, std::string raw_base,
                                                                         GitHubLimits limits = {});

    [[nodiscard]] const std::string& api_base() const { return api_base_; }
    [[nodiscard]] const std::string& raw_base() const { return raw_base_; }
    [[nodiscard]] const GitHubLimits& limits() const { return limits_; }

    // GET of a URL on one of the two hosts (https only; anything else is
    // UnsafeResponse and sends nothing), status mapped onto errors. The stop
    // token abandons the request at once (RequestFailed, unless the caller
    // knows better).
    [[nodiscard]] std::expected<GitHubResponse, GitHubInstallError> get(std::string url,
                                                                        std::stop_token stop = {}) const;

private:
    GitHubClient(std::string api_base, std::string raw_base, GitHubLimits limits, std::shared_ptr<http::Client> http);

    std::string api_base_;
    std::string raw_base_;
    // The only hosts a request may go to.
    std::string api_host_;
    std::string raw_host_;
    GitHubLimits limits_;
    std::shared_ptr<http::Client> http_;
};

// The body, refused with SizeLimit beyond `limit` bytes (a declared longer
// Content-Length is refused before reading). TimedOut or RequestFailed when
// reading fails.
std::expected<std::string, GitHubInstallError> read_limited_body(GitHubResponse response, std::uint64_t limit);

// Caps a JSON answer of the API host (repository, reference, tag object):
// longer is UnsafeResponse.
inline constexpr std::uint64_t kMaxGitHubJsonBytes = 4 * 1024 * 1024;

// The requested reference as one commit: a literal SHA (no request), "HEAD"
// through the default branch, then a branch, then a tag (annotated tags
// peeled, at most five hops).
std::expected<ResolvedGitHubSource, GitHubInstallError> resolve_github_reference(const GitHubClient& client,
                                                                                 const GitHubSkillSource& source,
                                                                                 std::stop_token stop = {});

}  // namespace skills
