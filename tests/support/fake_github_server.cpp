/*
 * Serves an imitation of GitHub's API and raw file hosts over TLS on loopback, answering from
 * repositories held in memory. For each request the handler works out the model's answer, logs the
 * request and then lets an override registered for that path change or delay the reply. Test
 * threads and server workers share the repositories, overrides, log and release counter under one
 * mutex, and one condition variable wakes both stalled replies and tests waiting for requests.
 * Shutdown depends on order: the stop flag is raised first, so that stalled workers return before
 * the server thread is joined.
 */
#include "support/fake_github_server.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "json/json.hpp"
#include "support/fake_http_common.hpp"
#include "support/sha256_hex.hpp"
#include "support/temp_dir.hpp"

namespace test_support {

namespace {

[[noreturn]] void tls_failure(const char* what) { throw std::runtime_error(std::string("fake GitHub TLS: ") + what); }

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

Key new_key() {
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) tls_failure("key generation");
    return key;
}

// Appends one extension given in OpenSSL's configuration text form. X509_add_ext stores a copy, so
// the extension made here is still ours to free.
void add_extension(X509* cert, X509V3_CTX& ctx, int nid, const char* value) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (extension == nullptr || X509_add_ext(cert, extension, -1) != 1) tls_failure("certificate extension");
    X509_EXTENSION_free(extension);
}

// A certificate for `key`, signed by `signer_key` as `issuer` (itself when null).
Cert new_certificate(EVP_PKEY* key, long serial, const char* common_name, X509* issuer, EVP_PKEY* signer_key) {
    Cert cert(X509_new());
    if (!cert) tls_failure("certificate");
    X509* x = cert.get();
    // Version numbers count from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    // Validity starts an hour in the past, so a clock slightly behind does not see a certificate
    // that is not valid yet. It ends seven days from now.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 7L * 24 * 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                               0);
    // The subject must be filled in before this point, because a self-signed certificate copies it
    // as its own issuer name.
    X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name);

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context tells the extension code where to read keys from: "hash" uses the subject's
    // public key and "keyid" the issuer's key identifier. The public key must therefore be set
    // already.
    X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
    if (issuer == nullptr) {
        add_extension(x, ctx, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(x, ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_extension(x, ctx, NID_subject_key_identifier, "hash");
    } else {
        add_extension(x, ctx, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(x, ctx, NID_key_usage, "critical,digitalSignature");
        add_extension(x, ctx, NID_ext_key_usage, "serverAuth");
        add_extension(x, ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        add_extension(x, ctx, NID_subject_key_identifier, "hash");
        // "keyid:always" fails if the issuer has no subject key identifier, which is why the CA
        // branch above adds one.
        add_extension(x, ctx, NID_authority_key_identifier, "keyid:always");
    }
    // Signing comes last because the signature covers every field and extension set above. The
    // call returns the signature's size, so zero means failure.
    if (X509_sign(x, signer_key, EVP_sha256()) == 0) tls_failure("signing");
    return cert;
}

// A fresh CA and a server certificate signed by it. Only the CA certificate is written to disk,
// for clients to load; both private keys stay in memory.
struct Credentials {
    TempDir folder{"vez-fake-github"};
    std::filesystem::path ca_file;
    Key ca_key;
    Cert ca;
    Key server_key;
    Cert server;

    Credentials() {
        ca_key = new_key();
        ca = new_certificate(ca_key.get(), 1, "vez fake GitHub CA", nullptr, ca_key.get());
        server_key = new_key();
        server = new_certificate(server_key.get(), 2, "localhost", ca.get(), ca_key.get());
        ca_file = folder.path() / "ca.pem";
        FILE* out = std::fopen(ca_file.c_str(), "w");
        if (out == nullptr) tls_failure("writing the CA file");
        // The result is kept so that the file is closed before a failed write throws.
        const int written = PEM_write_X509(out, ca.get());
        std::fclose(out);
        if (written != 1) tls_failure("writing the CA file");
    }
};

json::Value object_value(const FakeObject& object) {
    return json::Object{{"sha", object.sha}, {"type", object.type}};
}

// Builds a flat listing of the whole commit, folders included, whatever the request's query asked
// for. The model stores only files, so folder entries are derived from their paths.
json::Value tree_value(const std::string& sha, const FakeCommit& commit) {
    std::vector<FakeTreeEntry> entries;
    std::set<std::string> folders;
    for (const auto& [path, bytes] : commit.files) {
        FakeTreeEntry entry{path, "100644", "blob", std::nullopt};
        if (!commit.omit_sizes) entry.size = bytes.size();
        entries.push_back(std::move(entry));
        // Adds every parent folder of the path: "a/b/c.md" yields "a" and then "a/b". The set
        // keeps a folder shared by several files from being listed twice.
        for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            folders.insert(path.substr(0, slash));
        }
    }
    for (const std::string& folder : folders) entries.push_back({folder, "040000", "tree", std::nullopt});
    entries.insert(entries.end(), commit.extra_entries.begin(), commit.extra_entries.end());
    // Extra entries may repeat a path that is already there. The stable sort keeps such duplicates
    // in insertion order: file, folder, extra.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const FakeTreeEntry& a, const FakeTreeEntry& b) { return a.path < b.path; });
    json::Array tree;
    for (const FakeTreeEntry& entry : entries) {
        // The id is derived from the path and not from the bytes, so a file keeps the same id when
        // its content changes.
        json::Object item{{"path", entry.path},
                          {"mode", entry.mode},
                          {"type", entry.type},
                          {"sha", FakeGitHubServer::sha_of(entry.path)}};
        if (entry.size) item.set("size", *entry.size);
        tree.emplace_back(std::move(item));
    }
    return json::Object{{"sha", sha}, {"tree", std::move(tree)}, {"truncated", commit.truncated}};
}

// A default-constructed answer is the API's 404, so api_answer returns {} wherever a lookup fails.
struct ModelAnswer {
    int status = 404;
    std::string body = R"({"message":"Not Found"})";
    std::string content_type = "application/json";
};

ModelAnswer json_answer(const json::Value& value) { return ModelAnswer{200, json::write_compact(value)}; }

// Splits "/a/b/rest..." into "a/b" and "rest..." (no leading "/").
bool split_owner_repo(std::string_view path, std::string& key, std::string_view& rest) {
    if (!path.starts_with('/')) return false;
    path.remove_prefix(1);
    const std::size_t first = path.find('/');
    if (first == 0 || first == std::string_view::npos) return false;
    const std::size_t second = path.find('/', first + 1);
    // With no second slash the position is npos and the key takes all that is left: "/a/b" gives
    // "a/b" and an empty rest.
    key = std::string(path.substr(0, second));
    rest = second == std::string_view::npos ? std::string_view{} : path.substr(second + 1);
    // Rejects an empty repository name: for "/a/" the key is "a/", whose size 2 is not greater
    // than first + 1 = 2.
    return key.size() > first + 1;
}

ModelAnswer api_answer(const std::map<std::string, FakeRepository>& repositories, std::string_view path) {
    if (!path.starts_with("/repos/")) return {};
    std::string key;
    std::string_view rest;
    // Drops the six characters of "/repos" and keeps the slash after it, which split_owner_repo
    // requires.
    if (!split_owner_repo(path.substr(6), key, rest)) return {};
    const auto found = repositories.find(key);
    if (found == repositories.end()) return {};
    const FakeRepository& repo = found->second;
    if (rest.empty()) {
        json::Object record{{"full_name", key}};
        if (repo.default_branch) record.set("default_branch", *repo.default_branch);
        return json_answer(record);
    }
    const auto lookup = [](const auto& map, std::string_view name) { return map.find(std::string(name)); };
    if (rest.starts_with("git/ref/heads/")) {
        // Everything after the prefix is the name, slashes included, so a branch such as
        // "feature/x" is found whole.
        const std::string_view name = rest.substr(14);
        if (auto branch = lookup(repo.branches, name); branch != repo.branches.end()) {
            return json_answer(json::Object{{"ref", "refs/heads/" + std::string(name)},
                                            {"object", object_value({branch->second, "commit"})}});
        }
    } else if (rest.starts_with("git/ref/tags/")) {
        const std::string_view name = rest.substr(13);
        if (auto tag = lookup(repo.tags, name); tag != repo.tags.end()) {
            // A branch above is reported as a commit, while a tag carries its own object type. A
            // tag may thus point to a tag object, which the client then resolves through
            // "git/tags/".
            return json_answer(
                json::Object{{"ref", "refs/tags/" + std::string(name)}, {"object", object_value(tag->second)}});
        }
    } else if (rest.starts_with("git/tags/")) {
        const std::string_view sha = rest.substr(9);
        if (auto tag = lookup(repo.tag_objects, sha); tag != repo.tag_objects.end()) {
            return json_answer(json::Object{{"sha", std::string(sha)}, {"object", object_value(tag->second)}});
        }
    } else if (rest.starts_with("git/trees/")) {
        const std::string_view sha = rest.substr(10);
        if (auto commit = lookup(repo.commits, sha); commit != repo.commits.end()) {
            return json_answer(tree_value(std::string(sha), commit->second));
        }
    }
    return {};
}

ModelAnswer raw_answer(const std::map<std::string, FakeRepository>& repositories, std::string_view path) {
    std::string key;
    std::string_view rest;
    ModelAnswer missing{404, "404: Not Found", "text/plain"};
    if (!split_owner_repo(path, key, rest)) return missing;
    const auto found = repositories.find(key);
    // The first slash in the rest separates the commit from the file: "<sha>/docs/a.md" looks up
    // "docs/a.md" in that commit. The first part must be a key of the commits map; branch and tag
    // names are not resolved here.
    const std::size_t slash = rest.find('/');
    if (found == repositories.end() || slash == std::string_view::npos) return missing;
    const auto commit = found->second.commits.find(std::string(rest.substr(0, slash)));
    if (commit == found->second.commits.end()) return missing;
    const auto file = commit->second.files.find(std::string(rest.substr(slash + 1)));
    if (file == commit->second.files.end()) return missing;
    return ModelAnswer{200, file->second, "text/plain; charset=utf-8"};
}

}  // namespace

std::optional<std::string> FakeGitHubRequest::header(std::string_view name) const {
    return find_header(headers, name);
}

// Member order matters: the TLS server is built from the certificate and key in `credentials`, so
// these must be declared first.
struct FakeGitHubServer::Impl {
    Credentials credentials;
    httplib::SSLServer server{credentials.server.get(), credentials.server_key.get()};
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::map<std::string, FakeRepository> repositories;
    std::map<std::string, FakeResponse> overrides;
    std::vector<FakeGitHubRequest> seen;
    // Counts releases. A stalled reply waits until this differs from the value it read on arrival.
    std::uint64_t release_generation = 0;
    bool stopping = false;

    // Waits until released after `generation` (true) or the server stops (false).
    bool stall(std::uint64_t generation) {
        std::unique_lock lock(mutex);
        // New requests notify the same condition variable, so the predicate is needed to keep a
        // stalled reply waiting through those wakeups.
        changed.wait(lock, [&] { return stopping || release_generation != generation; });
        return !stopping;
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        FakeGitHubRequest record;
        std::string host = req.get_header_value("Host");
        if (const auto colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
        record.host = host;
        record.path = req.path;
        if (const auto question = req.target.find('?'); question != std::string::npos) {
            record.query = req.target.substr(question + 1);
        }
        record.headers = sent_headers(req.headers);

        ModelAnswer answer;
        std::optional<FakeResponse> scripted;
        std::uint64_t generation = 0;
        {
            // Answer, override, generation and log entry are taken under one lock. A test that
            // sees the request in the log and then calls release_stalls() is sure to release it,
            // because the old generation has already been read.
            std::lock_guard lock(mutex);
            answer = record.is_raw() ? raw_answer(repositories, record.path) : api_answer(repositories, record.path);
            if (auto found = overrides.find(record.path); found != overrides.end()) scripted = found->second;
            generation = release_generation;
            // Moves the record away, so the lookups by its path have to come before this.
            seen.push_back(std::move(record));
            changed.notify_all();
        }
        if (!scripted) {
            res.status = answer.status;
            res.set_content(answer.body, answer.content_type.c_str());
            return;
        }
        if (scripted->stall_before_headers && !stall(generation)) {
            res.status = 503;
            return;
        }
        res.status = scripted->status;
        for (const auto& [key, value] : scripted->headers) {
            // Content-Type is left out here because the content setters below add it themselves;
            // setting it twice would send two headers.
            if (!iequals(key, "Content-Type")) res.set_header(key, value);
        }
        std::string content_type = answer.content_type;
        for (const auto& [key, value] : scripted->headers) {
            if (iequals(key, "Content-Type")) content_type = value;
        }
        // Shared ownership keeps the body alive for the content providers, which run after this
        // method has returned. Without a scripted body, status 200 falls back to the model's body
        // and any other status sends an empty one.
        auto body = std::make_shared<std::string>(
            scripted->body ? *scripted->body : (scripted->status == 200 ? answer.body : std::string()));
        // These answers carry no body; one sent anyway would corrupt the next
        // answer on the connection.
        if (scripted->status == 204 || scripted->status == 304) body->clear();
        if (scripted->stall_after_headers) {
            const auto provider = [this, body, generation](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                // The headers are already out when the provider first runs. It stalls only at
                // offset 0, before the first body byte, and returning false at shutdown aborts the
                // reply.
                if (offset == 0 && !stall(generation)) return false;
                return sink.write(body->data() + offset, body->size() - offset);
            };
            if (scripted->chunked) {
                res.set_chunked_content_provider(content_type, [provider](std::size_t offset, httplib::DataSink& sink) {
                    if (!provider(offset, 0, sink)) return false;
                    sink.done();
                    return true;
                });
            } else {
                res.set_content_provider(body->size(), content_type, provider);
            }
            return;
        }
        if (scripted->chunked) {
            res.set_chunked_content_provider(content_type, [body](std::size_t, httplib::DataSink& sink) {
                // Several writes, so that a large body arrives in pieces.
                constexpr std::size_t kPiece = 64 * 1024;
                // A body of 150,000 bytes goes out as 65,536, 65,536 and 18,928. An empty body
                // skips the loop and only ends the chunked stream.
                for (std::size_t at = 0; at < body->size(); at += kPiece) {
                    if (!sink.write(body->data() + at, std::min(kPiece, body->size() - at))) return false;
                }
                sink.done();
                return true;
            });
            return;
        }
        res.set_content(*body, content_type.c_str());
    }
};

FakeGitHubServer::FakeGitHubServer() : impl_(std::make_unique<Impl>()) {
    Impl& impl = *impl_;
    if (!impl.server.is_valid()) throw std::runtime_error("fake GitHub server: TLS setup failed");
    // The server waits this long for every request on a connection, the
    // first one after the TLS handshake included, and then closes it
    // unanswered: the client sees "Empty reply from server" on a fresh
    // connection, which it does not retry. With one second, a loaded
    // machine (a sanitized build, tests side by side) stalled a client or a
    // worker that long now and then and a download failed. Clients close
    // their connections when they go, so a long wait holds no worker at stop.
    impl.server.set_keep_alive_timeout(30);
    // One handler takes every GET path, and unknown paths get their 404 from the model. The
    // reference stays valid because Impl lives on the heap until after the destructor has joined
    // the thread.
    impl.server.Get(".*", [&impl](const httplib::Request& req, httplib::Response& res) { impl.handle(req, res); });
    impl.port = serve_on_loopback(impl.server, impl.thread, "fake GitHub server");
}

FakeGitHubServer::~FakeGitHubServer() {
    {
        std::lock_guard lock(impl_->mutex);
        // Must precede the join: a worker still waiting in stall() would keep the server thread
        // from finishing.
        impl_->stopping = true;
        impl_->changed.notify_all();
    }
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

int FakeGitHubServer::port() const { return impl_->port; }
std::string FakeGitHubServer::api_base() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }
// Same port as the API but another host name, so the Host header tells the two kinds of request
// apart.
std::string FakeGitHubServer::raw_base() const { return "https://localhost:" + std::to_string(impl_->port); }
const std::filesystem::path& FakeGitHubServer::ca_file() const { return impl_->credentials.ca_file; }

// Hands over only endpoints and limits, not the CA file. Trust has to be arranged separately, as
// the fixture does through SSL_CERT_FILE.
skills::GitHubClient FakeGitHubServer::client(skills::GitHubLimits limits) const {
    auto client = skills::GitHubClient::for_endpoints(api_base(), raw_base(), limits);
    if (!client) throw std::runtime_error("fake GitHub server: client refused its endpoints");
    return std::move(*client);
}

void FakeGitHubServer::set_repository(const std::string& owner, const std::string& repo, FakeRepository repository) {
    std::lock_guard lock(impl_->mutex);
    impl_->repositories[owner + "/" + repo] = std::move(repository);
}

// Overrides are keyed by path alone, so one applies whatever the host or query, and to each
// request until it is cleared or replaced.
void FakeGitHubServer::set_override(const std::string& path, FakeResponse response) {
    std::lock_guard lock(impl_->mutex);
    impl_->overrides[path] = std::move(response);
}

void FakeGitHubServer::clear_override(const std::string& path) {
    std::lock_guard lock(impl_->mutex);
    impl_->overrides.erase(path);
}

void FakeGitHubServer::reset() {
    std::lock_guard lock(impl_->mutex);
    impl_->repositories.clear();
    impl_->overrides.clear();
    impl_->seen.clear();
    // Incremented and not set back to zero, since zero could equal the value a stalled reply is
    // waiting on and leave it stuck.
    ++impl_->release_generation;
    impl_->changed.notify_all();
}

// Frees the replies stalled now. A request that arrives later reads the new generation and stalls
// again until the next release.
void FakeGitHubServer::release_stalls() {
    std::lock_guard lock(impl_->mutex);
    ++impl_->release_generation;
    impl_->changed.notify_all();
}

std::vector<FakeGitHubRequest> FakeGitHubServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->seen;
}

std::size_t FakeGitHubServer::request_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->seen.size();
}

// Counts from the last reset, not from this call, and returns false on timeout. Requests are
// logged before they are answered, so true does not mean that the replies were sent.
bool FakeGitHubServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->seen.size() >= count; });
}

// Cuts the SHA-256 hex text to 40 characters, the length of a Git SHA-1 id. The same seed gives
// the same id.
std::string FakeGitHubServer::sha_of(std::string_view seed) { return sha256_hex(seed).substr(0, 40); }

// Builds the form that raw_answer takes apart, also usable as a key for set_override(). The parts
// are joined as they are, without escaping.
std::string FakeGitHubServer::raw_path(std::string_view owner, std::string_view repo, std::string_view sha,
                                       std::string_view path) {
    return "/" + std::string(owner) + "/" + std::string(repo) + "/" + std::string(sha) + "/" + std::string(path);
}

}  // namespace test_support
