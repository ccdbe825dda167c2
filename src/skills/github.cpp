/*
 * Checks a skill source and resolves its reference to one commit SHA, using HTTPS GETs limited to
 * two hosts. Text from the caller passes the validate functions before it becomes a
 * GitHubSkillSource. resolve_github_reference then builds API URLs from that source and sends them
 * through GitHubClient::get, which checks the host and turns a refused status into an error. An
 * accepted answer travels unread as a GitHubResponse, is moved into read_limited_body, which
 * consumes it under a byte cap, and is parsed as JSON. A reference answer goes on through
 * peel_to_commit until it names a commit.
 */
#include "skills/github.hpp"

#include <charconv>
#include <utility>
#include <vector>

#include "http/client.hpp"
#include "http/url.hpp"
#include "json/json.hpp"
#include "platform/ascii.hpp"
#include "skills/store.hpp"

namespace skills {

namespace {

using Kind = GitHubInstallErrorKind;

using failures::fail;

using platform::ascii_lowered;
using platform::is_ascii_alnum;

// A base URL: https, a host, nothing after the authority.
std::optional<std::string> base_url_host(const std::string& base) {
    if (base.ends_with('/')) return std::nullopt;
    auto parts = http::parse_url(base);
    if (!parts || parts->scheme != "https" || parts->host.empty()) return std::nullopt;
    const std::string_view rest = std::string_view(base).substr(std::string_view("https://").size());
    if (rest.find_first_of("/?#") != std::string_view::npos) return std::nullopt;
    return parts->host;
}

GitHubInstallError transport_error(const http::HttpError& error) {
    return GitHubInstallError{.kind = error.kind == http::HttpErrorKind::Timeout ? Kind::TimedOut : Kind::RequestFailed};
}

std::optional<Kind> status_error(const http::Response& response) {
    const std::uint16_t status = response.status;
    if (status >= 200 && status <= 299) return std::nullopt;
    if (status >= 301 && status <= 399) return Kind::UnsafeResponse;
    switch (status) {
        case 401: return Kind::PrivateRepository;
        case 403: {
            // GitHub answers 403 both for a spent quota and for denied access. Only a remaining
            // count of exactly "0" is read as the quota; a missing header or a count such as "12"
            // gives PrivateRepository.
            const std::string* remaining = response.header("x-ratelimit-remaining");
            return remaining != nullptr && *remaining == "0" ? Kind::RateLimited : Kind::PrivateRepository;
        }
        case 404: return Kind::NotFound;
        case 429: return Kind::RateLimited;
        default: return Kind::RequestFailed;
    }
}

// A JSON answer of the API host, read whole within its cap. Every failure,
// a slow body included, is an unsafe answer.
std::expected<json::Value, GitHubInstallError> read_json_body(GitHubResponse response) {
    auto body = read_limited_body(std::move(response), kMaxGitHubJsonBytes);
    if (!body) return fail(Kind::UnsafeResponse);
    auto value = json::parse_value(*body);
    if (!value) return fail(Kind::UnsafeResponse);
    return std::move(*value);
}

// The result points into `value` and becomes invalid when that is destroyed or assigned anew. Null
// covers a missing outer key, a missing inner key and a member that is not a string, so callers
// need one test.
const std::string* string_at(const json::Value& value, std::string_view object_key, std::string_view key) {
    const json::Value* object = value.find(object_key);
    if (object == nullptr) return nullptr;
    const json::Value* member = object->find(key);
    return member == nullptr ? nullptr : member->if_string();
}

// Owner and repository go into the URL unencoded. This relies on the source having passed
// is_plain_name in validate_github_skill_source.
std::string repository_api_url(const GitHubClient& client, const GitHubSkillSource& source) {
    return client.api_base() + "/repos/" + source.owner + "/" + source.repository;
}

// Bounds the chain of tag objects. The reference answer is hop 0, so a commit is accepted at hops
// 0 to 4, and at hop 5 the loop ends whatever the type says.
constexpr int kMaxPeelHops = 5;

// Follows a reference (and the tag objects it leads to) to its commit.
std::expected<std::string, GitHubInstallError> peel_to_commit(const GitHubClient& client,
                                                              const GitHubSkillSource& source,
                                                              GitHubResponse response, std::stop_token stop) {
    auto value = read_json_body(std::move(response));
    for (int hops = 0;; ++hops) {
        if (!value) return std::unexpected(value.error());
        const std::string* sha = string_at(*value, "object", "sha");
        const std::string* type = string_at(*value, "object", "type");
        if (sha == nullptr || type == nullptr) return fail(Kind::UnsafeResponse);
        // The SHA comes from the answer and is about to be put into a URL or returned as the
        // commit, so its form is checked before its type is looked at.
        if (hops == kMaxPeelHops || !is_commit_sha(*sha)) return fail(Kind::UnsafeResponse);
        if (*type == "commit") return ascii_lowered(*sha);
        if (*type != "tag") return fail(Kind::UnsafeResponse);
        auto tag = client.get(repository_api_url(client, source) + "/git/tags/" + *sha, stop);
        if (!tag) return std::unexpected(tag.error());
        // This assignment invalidates what `sha` and `type` point to; both are read again from the
        // new value at the top of the loop, where a failed read also ends it.
        value = read_json_body(std::move(*tag));
    }
}

}  // namespace

std::expected<void, GitHubInstallError> validate_skill_path(std::string_view path) {
    if (path.empty()) return {};
    if (path.find('\\') != std::string_view::npos || path.starts_with('/')) return fail(Kind::UnsafePath);
    // The file system reads a name only up to a NUL byte: "..\0x" would be
    // written as "..", and "a\0b" as "a".
    if (path.find('\0') != std::string_view::npos) return fail(Kind::UnsafePath);
    // Cuts the path at each slash and checks every piece, the last one before returning. "a/b"
    // gives "a" and "b"; "a//b" and "a/" each give an empty piece and fail.
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        const std::string_view piece = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (piece.empty() || piece == "." || piece == "..") return fail(Kind::UnsafePath);
        if (slash == std::string_view::npos) return {};
        start = slash + 1;
    }
}

std::expected<void, GitHubInstallError> validate_ref_name(std::string_view name) {
    if (name.empty() || name.size() > 255 || name.starts_with('-')) return fail(Kind::InvalidSource);
    if (name.find("..") != std::string_view::npos || name.find("@{") != std::string_view::npos) {
        return fail(Kind::InvalidSource);
    }
    for (const char c : name) {
        if (!is_ascii_alnum(c) && c != '.' && c != '_' && c != '/' && c != '-') return fail(Kind::InvalidSource);
    }
    return {};
}

std::expected<GitHubSkillSource, GitHubInstallError> validate_github_skill_source(std::string_view owner,
                                                                                   std::string_view repository,
                                                                                   std::string_view requested_ref,
                                                                                   std::string_view path) {
    if (!is_plain_name(owner) || !is_plain_name(repository)) return fail(Kind::InvalidSource);
    if (auto ref = validate_ref_name(requested_ref); !ref) return std::unexpected(ref.error());
    if (auto checked = validate_skill_path(path); !checked) return std::unexpected(checked.error());
    return GitHubSkillSource{std::string(owner), std::string(repository), std::string(requested_ref),
                             std::string(path)};
}

bool is_commit_sha(std::string_view text) {
    // An abbreviated SHA such as "1a2b3c4" ends here, so resolve_github_reference looks it up as a
    // branch or tag name.
    if (text.size() != 40) return false;
    for (const char c : text) {
        const char l = platform::ascii_lower(c);
        if (!((l >= '0' && l <= '9') || (l >= 'a' && l <= 'f'))) return false;
    }
    return true;
}

std::string percent_encode_path(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '/') {
            out += c;
        } else {
            // A plain char may be signed, and a negative value would index outside kHex. Byte 0xC3
            // becomes 195; its high half 12 picks "C" and its low half 3 picks "3", giving "%C3".
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    return out;
}

// "/" is never encoded, so encoding the pieces one by one and joining them
// again gives the same text as encoding the whole path.
std::string encode_path_segments(std::string_view path) { return percent_encode_path(path); }

GitHubResponse::GitHubResponse(std::unique_ptr<http::Exchange> exchange) : exchange_(std::move(exchange)) {}
// Defaulted here rather than in the header, where http::Exchange is only declared and unique_ptr
// could not delete it. A moved-from response holds a null exchange and must not be used for
// status() or reading.
GitHubResponse::GitHubResponse(GitHubResponse&&) noexcept = default;
GitHubResponse& GitHubResponse::operator=(GitHubResponse&&) noexcept = default;
GitHubResponse::~GitHubResponse() = default;

std::uint16_t GitHubResponse::status() const { return exchange_->response().status; }

std::expected<GitHubClient, GitHubInstallError> GitHubClient::create() {
    return for_endpoints(std::string(kGitHubApiBase), std::string(kGitHubRawBase));
}

std::expected<GitHubClient, GitHubInstallError> GitHubClient::for_endpoints(std::string api_base,
                                                                           std::string raw_base,
                                                                           GitHubLimits limits) {
    if (!base_url_host(api_base) || !base_url_host(raw_base)) return fail(Kind::UnsafeResponse);
    auto http = http::Client::create(http::ClientOptions{
        .connect_timeout = limits.connect_timeout,
        .total_timeout = limits.request_timeout,
    });
    // There is no installer error for a client that cannot be built; the
    // request it would have made fails instead.
    if (!http) return fail(Kind::RequestFailed);
    return GitHubClient(std::move(api_base), std::move(raw_base), limits, std::move(*http));
}

// The hosts are derived from the members, not from the parameters, which have been moved from by
// then. This works because api_base_ and raw_base_ are declared ahead of the hosts and so are
// initialised first.
GitHubClient::GitHubClient(std::string api_base, std::string raw_base, GitHubLimits limits,
                           std::shared_ptr<http::Client> http)
    : api_base_(std::move(api_base)),
      raw_base_(std::move(raw_base)),
      api_host_(base_url_host(api_base_).value_or("")),
      raw_host_(base_url_host(raw_base_).value_or("")),
      limits_(limits),
      http_(std::move(http)) {}

std::expected<GitHubResponse, GitHubInstallError> GitHubClient::get(std::string url, std::stop_token stop) const {
    const auto parts = http::parse_url(url);
    if (!parts || parts->scheme != "https") return fail(Kind::UnsafeResponse);
    if (parts->host != api_host_ && parts->host != raw_host_) {
        return fail(Kind::UnsafeResponse);
    }
    http::Request request{
        .method = "GET",
        .url = std::move(url),
        .headers = {{"user-agent", "moradel-zaver-skill-installer"}, {"accept", "application/vnd.github+json"}},
        .body = {},
    };
    auto exchange = http_->send(std::move(request), std::move(stop));
    if (!exchange) return std::unexpected(transport_error(exchange.error()));
    const http::Response& response = exchange->response();
    if (auto error = status_error(response)) return fail(*error);
    return GitHubResponse(std::make_unique<http::Exchange>(std::move(*exchange)));
}

std::expected<std::string, GitHubInstallError> read_limited_body(GitHubResponse response, std::uint64_t limit) {
    http::Exchange& exchange = *response.exchange_;
    if (const std::string* declared = exchange.response().header("content-length")) {
        std::uint64_t length = 0;
        const auto [end, ec] = std::from_chars(declared->data(), declared->data() + declared->size(), length);
        // A number too large for 64 bits exceeds any limit. A value that does not parse in full is
        // ignored, since read_all is given the cap as well. With the 4,194,304-byte JSON cap, a
        // declared 5000000 is refused before the body is read.
        if (ec == std::errc::result_out_of_range) return fail(Kind::SizeLimit);
        if (ec == std::errc{} && end == declared->data() + declared->size() && length > limit) {
            return fail(Kind::SizeLimit);
        }
    }
    auto body = exchange.read_all(static_cast<std::size_t>(limit));
    if (!body) {
        if (body.error().kind == http::HttpErrorKind::TooLarge) return fail(Kind::SizeLimit);
        return std::unexpected(transport_error(body.error()));
    }
    return std::move(*body);
}

std::expected<ResolvedGitHubSource, GitHubInstallError> resolve_github_reference(const GitHubClient& client,
                                                                                 const GitHubSkillSource& source,
                                                                                 std::stop_token stop) {
    std::string name = source.requested_ref;
    if (name == "HEAD") {
        auto response = client.get(repository_api_url(client, source), stop);
        if (!response) return std::unexpected(response.error());
        auto record = read_json_body(std::move(*response));
        if (!record) return std::unexpected(record.error());
        const json::Value* branch = record->find("default_branch");
        if (branch == nullptr || !branch->is_string()) return fail(Kind::NotFound);
        // The branch name comes from the answer and goes into the next URL, so it must pass the
        // same check as a name given by the caller.
        if (auto valid = validate_ref_name(branch->as_string()); !valid) return std::unexpected(valid.error());
        name = branch->as_string();
    }

    std::string commit;
    // Forty hex digits are taken as a commit without asking whether it exists or whether a branch
    // has that name. Lowercasing lets SHAs be compared later as plain text.
    if (is_commit_sha(name)) {
        commit = ascii_lowered(name);
    } else {
        const std::string refs = repository_api_url(client, source) + "/git/ref/";
        auto response = client.get(refs + percent_encode_path("heads/" + name), stop);
        // Only a NotFound for the branch leads on to the tag, so a branch wins over a tag of the
        // same name. A rate limit or timeout ends the lookup; trying the tag then could pick the
        // wrong commit.
        if (!response && response.error().kind == Kind::NotFound) {
            response = client.get(refs + "tags/" + percent_encode_path(name), stop);
        }
        if (!response) return std::unexpected(response.error());
        auto peeled = peel_to_commit(client, source, std::move(*response), stop);
        if (!peeled) return std::unexpected(peeled.error());
        commit = std::move(*peeled);
    }
    return ResolvedGitHubSource{
        .owner = source.owner,
        .repository = source.repository,
        .repository_url = std::string(kGitHubWebOrigin) + "/" + source.owner + "/" + source.repository,
        .requested_ref = source.requested_ref,
        .commit_sha = std::move(commit),
        .skill_path = source.path,
    };
}

}  // namespace skills
