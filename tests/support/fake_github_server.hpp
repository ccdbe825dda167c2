#pragma once
// A fake GitHub on 127.0.0.1 over HTTPS, for tests of the skill installer
// and for benchmarks. It serves a scripted repository model on two hosts of
// one port: the API host "127.0.0.1" and the raw-content host "localhost"
// (both resolve to the loopback address, so the installer's host check sees
// two distinct endpoints).
//
// TLS: the server makes its own certificate authority and a server
// certificate for IP:127.0.0.1 and DNS:localhost (EC P-256, in memory) and
// writes the authority to `ca_file()`. The HTTP client reads SSL_CERT_FILE
// for every request it sends, so a test trusts the server by holding
//
//   test_support::ScopedEnv trust{"SSL_CERT_FILE", server.ca_file().string()};
//
// for as long as it makes requests (set it before starting threads of its
// own that send them). SSL_CERT_DIR, if set, is trusted as well. A proxy in
// the environment (https_proxy) would be used too: tests run without one.
//
// The model, per "owner/repo":
//
//   test_support::FakeGitHubServer server;
//   test_support::FakeRepository repo;
//   const std::string commit = test_support::FakeGitHubServer::sha_of("v1");
//   repo.branches["main"] = commit;
//   repo.commits[commit].files = {{"skills/pdf/SKILL.md", "---\nname: pdf\n..."}};
//   server.set_repository("octo", "skills", repo);
//   auto client = server.client();                 // a skills::GitHubClient for both hosts
//
// API paths served (everything else is 404):
//   GET /repos/{o}/{r}                        {"default_branch": ...} (or {} when unset)
//   GET /repos/{o}/{r}/git/ref/heads/{name}   {"ref", "object": {"sha", "type": "commit"}}
//   GET /repos/{o}/{r}/git/ref/tags/{name}    {"ref", "object": {"sha", "type"}} from `tags`
//   GET /repos/{o}/{r}/git/tags/{sha}         {"sha", "object": {"sha", "type"}} from `tag_objects`
//   GET /repos/{o}/{r}/git/trees/{sha}        {"sha", "tree": [...], "truncated"} (query ignored)
// Raw host: GET /{o}/{r}/{sha}/{path}         the file's bytes (path percent-decoded)
//
// A tree lists every file of the commit as a blob (mode "100644", its size),
// a "tree" entry for each folder above a file, then `extra_entries` (links,
// submodules, odd types, entries without a file), in byte order of paths.
//
// Overrides replace the answer for one request path (percent-decoded, no
// query) on either host: a status, headers, a body, a stall before
// the headers or after them. A stalled answer waits until `release_stalls()`
// or `reset()` (it then completes) or the server's end (the connection is
// then dropped). Each stalled answer holds one of the server's worker threads
// (at least 8), so keep them few per test. Every request is logged before it
// is answered, so a test can wait for a request to arrive and then cancel it.
// An abandoned request shows up only as a closed connection, never in the log.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "skills/github.hpp"

namespace test_support {

struct FakeTreeEntry {
    std::string path{};
    std::string mode = "100644";
    std::string type = "blob";
    std::optional<std::uint64_t> size{};  // left out of the JSON when absent
};

struct FakeCommit {
    std::map<std::string, std::string> files{};  // repository path -> bytes
    std::vector<FakeTreeEntry> extra_entries{};
    bool truncated = false;
    bool omit_sizes = false;    // blobs listed without "size"
};

// The target of a tag reference or of an annotated tag object.
struct FakeObject {
    std::string sha{};
    std::string type = "commit";  // "commit", "tag", "tree", "blob", ...
};

struct FakeRepository {
    std::optional<std::string> default_branch = "main";
    std::map<std::string, std::string> branches{};   // name -> commit sha
    std::map<std::string, FakeObject> tags{};        // name -> target of refs/tags/{name}
    std::map<std::string, FakeObject> tag_objects{};   // annotated tag sha -> its target
    std::map<std::string, FakeCommit> commits{};     // commit sha -> content
};

// Replaces the answer for one path. With no `body`, the model's own answer
// is used when `status` is 200 and an empty body otherwise.
struct FakeResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers{};
    std::optional<std::string> body{};
    bool stall_before_headers = false;   // send nothing at all until released
    bool stall_after_headers = false;    // status and headers (with Content-Length), then nothing until released
    bool chunked = false;                // the body without a Content-Length
};

struct FakeGitHubRequest {
    std::string host;   // the Host header without the port: "127.0.0.1" or "localhost"
    std::string path;   // percent-decoded, without the query
    std::string query;  // as sent, without "?"
    std::vector<std::pair<std::string, std::string>> headers;

    [[nodiscard]] bool is_raw() const { return host == "localhost"; }
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;  // letter case ignored
};

class FakeGitHubServer {
public:
    FakeGitHubServer();
    ~FakeGitHubServer();  // drops stalled answers, then stops
    FakeGitHubServer(const FakeGitHubServer&) = delete;
    FakeGitHubServer& operator=(const FakeGitHubServer&) = delete;

    [[nodiscard]] int port() const;
    [[nodiscard]] std::string api_base() const;  // "https://127.0.0.1:{port}"
    [[nodiscard]] std::string raw_base() const;  // "https://localhost:{port}"
    [[nodiscard]] const std::filesystem::path& ca_file() const;

    // A client bound to this server's two hosts.
    [[nodiscard]] skills::GitHubClient client(skills::GitHubLimits limits = {}) const;

    void set_repository(const std::string& owner, const std::string& repo, FakeRepository repository);
    void set_override(const std::string& path, FakeResponse response);
    void clear_override(const std::string& path);
    // Forgets repositories, overrides and the log; lets stalled answers complete.
    void reset();
    // Lets every stalled answer go on and complete.
    void release_stalls();

    [[nodiscard]] std::vector<FakeGitHubRequest> requests() const;
    [[nodiscard]] std::size_t request_count() const;
    // Blocks until `count` requests arrived in all or `timeout` passed; true when they did.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

    // 40 lowercase hex digits derived from `seed`: stable commit ids.
    static std::string sha_of(std::string_view seed);
    // Path of a raw file as requested: "/{owner}/{repo}/{sha}/{path}".
    static std::string raw_path(std::string_view owner, std::string_view repo, std::string_view sha,
                                std::string_view path);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
