/*
 * Exercises the public GitHub side of skill installation: source and path checks, error texts, an
 * HTTPS client and the resolution of a reference to a commit SHA. The first tests call the
 * functions directly with literal input, while the later ones talk to a fake server that a fixture
 * supplies. In those, a test registers a repository or an override for one path, issues the call,
 * then reads back the recorded requests to see what was asked and in which order. Since the server
 * keeps its request log between calls, a loop that counts requests calls reset() at the start of
 * each round.
 */
#include "skills/github.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_github_fixture.hpp"

namespace {

using skills::GitHubInstallError;
using skills::GitHubInstallErrorKind;
using Kind = GitHubInstallErrorKind;
using test_support::FakeGitHubServer;
using test_support::FakeObject;
using test_support::FakeRepository;
using test_support::FakeResponse;

// The server tests also spell this owner and repository out, as in /repos/octo/skills and the
// expected repository URL, so a change here has to be made in those literals too.
const std::string kOwner = "octo";
const std::string kRepo = "skills";

using test_support::installer_error_kind;

// The skill path stays empty because resolving a reference concerns the repository and the ref
// only.
skills::GitHubSkillSource source_for(std::string ref) { return {kOwner, kRepo, std::move(ref), ""}; }

// ---- source checks (no network) ----

TEST(GitHubSourceValidation, ChecksRunInOrderAndReportTheFirstFault) {
    // The two length limits are tested on both sides of the edge: an owner of 100 characters
    // passes and one of 101 fails, a ref of 255 passes and one of 256 fails.
    const std::string owner100(100, 'a');
    const std::string ref255(255, 'r');
    struct Case {
        std::string owner, repository, ref, path;
        std::optional<Kind> expected;
    };
    // Each row spoils one field and leaves the rest valid, so a failure points at one rule. A
    // leading dash is judged by field: "-x" passes as an owner but fails as a ref. The last two
    // rows spoil two fields, and the expected InvalidSource shows that the path is looked at after
    // the owner and the ref.
    const std::vector<Case> cases = {
        {"octo", "skills", "main", "skills/pdf", std::nullopt},
        {owner100, "repo", "main", "", std::nullopt},
        {owner100 + "a", "repo", "main", "", Kind::InvalidSource},
        {"", "repo", "main", "", Kind::InvalidSource},
        {".", "repo", "main", "", Kind::InvalidSource},
        {"..", "repo", "main", "", Kind::InvalidSource},
        {"-x", "repo", "main", "", std::nullopt},
        {"a.b_c-d", "r.e_p-o", "main", "", std::nullopt},
        {"own er", "repo", "main", "", Kind::InvalidSource},
        {"owner", "re/po", "main", "", Kind::InvalidSource},
        {"owner", "..", "main", "", Kind::InvalidSource},
        {"owner", "repo", ref255, "", std::nullopt},
        {"owner", "repo", ref255 + "r", "", Kind::InvalidSource},
        {"owner", "repo", "-x", "", Kind::InvalidSource},
        {"owner", "repo", "HEAD", "", std::nullopt},
        {"owner", "repo", "feature/x", "", std::nullopt},
        {"owner", "repo", "1.2.0", "", std::nullopt},
        {"owner", "repo", "a..b", "", Kind::InvalidSource},
        {"owner", "repo", "a@{1}", "", Kind::InvalidSource},
        {"owner", "repo", "a b", "", Kind::InvalidSource},
        {"owner", "repo", "", "", Kind::InvalidSource},
        {"owner", "repo", "main", "a//b", Kind::UnsafePath},
        {"owner", "repo", "main", "a/", Kind::UnsafePath},
        {"owner", "repo", "main", "./a", Kind::UnsafePath},
        {"owner", "repo", "main", "a\\b", Kind::UnsafePath},
        // A bad owner wins over a bad path.
        {".", "repo", "main", "../x", Kind::InvalidSource},
        {"owner", "repo", "-x", "../x", Kind::InvalidSource},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.owner + " " + c.repository + " " + c.ref + " " + c.path);
        auto source = skills::validate_github_skill_source(c.owner, c.repository, c.ref, c.path);
        // An accepted source is expected to give nullopt here, so this one comparison covers both
        // the good and the bad rows.
        EXPECT_EQ(installer_error_kind(source), c.expected);
        if (source) {
            // The accepted fields come back exactly as given, with no trimming, case change or
            // path clean-up.
            EXPECT_EQ(*source, (skills::GitHubSkillSource{c.owner, c.repository, c.ref, c.path}));
        }
    }
}

TEST(GitHubSourceValidation, SkillPaths) {
    // Dots are refused only when they make up a whole component: "..a", "a.." and ".hidden" are
    // ordinary names, while "." and ".." are not. The empty path is valid too.
    for (const char* good : {"", "skills/pdf", "a/b.c/d", "a", "..a", "a..", ".hidden/x"}) {
        EXPECT_TRUE(skills::validate_skill_path(good)) << good;
    }
    for (const char* bad : {"/a", "a/", "a//b", "./a", "a/./b", "a/../b", "..", ".", "a\\b", "/"}) {
        auto result = skills::validate_skill_path(bad);
        // The assertion has to stop the test here, since reading error() from a result that holds
        // a value is undefined behaviour.
        ASSERT_FALSE(result) << bad;
        EXPECT_EQ(result.error().kind, Kind::UnsafePath) << bad;
    }
    // A name ends at a NUL byte where the file system reads it: "..\0x" is
    // "..", "a\0b" is "a".
    using namespace std::string_literals;
    // The s suffix keeps the bytes after the NUL. As a plain C string "a\0b" would shrink to "a",
    // which is a valid path, and the case would test nothing. The size is printed instead of the
    // text because the text holds a NUL: 6, 7, 3 and 1 identify the rows.
    for (const std::string& bad : {"..\0x/a"s, "a/..\0/b"s, "a\0b"s, "\0"s}) {
        auto result = skills::validate_skill_path(bad);
        ASSERT_FALSE(result) << bad.size();
        EXPECT_EQ(result.error().kind, Kind::UnsafePath) << bad.size();
    }
}

TEST(GitHubSourceValidation, CommitShas) {
    const std::string sha(40, 'a');
    EXPECT_TRUE(skills::is_commit_sha(sha));
    // Upper and lower case digits may be mixed within one SHA.
    EXPECT_TRUE(skills::is_commit_sha("0123456789ABCDEFabcdef0123456789abcdef01"));
    EXPECT_FALSE(skills::is_commit_sha(sha.substr(1)));
    EXPECT_FALSE(skills::is_commit_sha(sha + "a"));
    // The length is the right 40 here, so only the digit check can refuse it.
    EXPECT_FALSE(skills::is_commit_sha(std::string(39, 'a') + "g"));
}

TEST(GitHubSourceValidation, PercentEncoding) {
    // The slash stays as it is because it separates segments, while "?", "#" and "%" must be
    // escaped or they would change how the URL is parsed. Escaping works on bytes: "é" is two
    // bytes in UTF-8 and becomes %C3%A9. The tilde is escaped as well, although URLs allow it
    // bare.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"heads/feature/x", "heads/feature/x"},
        {"a-b.c_d", "a-b.c_d"},
        {"é", "%C3%A9"},
        {"~", "%7E"},
        {"a b", "a%20b"},
        {"x?y#z%", "x%3Fy%23z%25"},
        {"skills/my skill/SKILL.md", "skills/my%20skill/SKILL.md"},
    };
    for (const auto& [text, encoded] : cases) {
        EXPECT_EQ(skills::percent_encode_path(text), encoded) << text;
        EXPECT_EQ(skills::encode_path_segments(text), encoded) << text;
    }
}

TEST(GitHubInstallErrorTexts, EachKindHasItsText) {
    // InvalidSkill is the row with a second value, a detail that display() appends after the fixed
    // text. The other rows give the kind alone.
    const std::vector<std::pair<GitHubInstallError, std::string>> cases = {
        {{Kind::InvalidSource}, "GitHub source owner, repository, ref, or path is invalid"},
        {{Kind::UnsafePath}, "skill path contains traversal or an unsafe component"},
        {{Kind::PrivateRepository}, "repository is private; only public repositories are supported"},
        {{Kind::RateLimited}, "GitHub rate limited this request; retry later"},
        {{Kind::TimedOut}, "GitHub request timed out"},
        {{Kind::UnsafeResponse}, "GitHub returned an unsafe redirect or unsupported response"},
        {{Kind::SizeLimit}, "download exceeds the configured installer size limits"},
        {{Kind::MissingSkillMd}, "skill directory does not contain SKILL.md"},
        {{Kind::InvalidSkill, "bad front matter"}, "invalid SKILL.md: bad front matter"},
        {{Kind::UnsafeEntry}, "repository skill contains an unsafe symlink or path"},
        {{Kind::Cancelled}, "installation was cancelled"},
        {{Kind::RequestFailed}, "GitHub request failed"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

TEST(GitHubClientSetup, OnlyHttpsBaseUrlsWithoutPath) {
    EXPECT_TRUE(skills::GitHubClient::create());
    EXPECT_EQ(skills::GitHubClient::create()->api_base(), "https://api.github.com");
    EXPECT_TRUE(skills::GitHubClient::for_endpoints("https://127.0.0.1:4443", "https://localhost:4443"));
    // Each row has one faulty URL and one good one, so both arguments are shown to be checked; in
    // the second row it is the raw host that fails. Even a lone trailing slash counts as a path
    // and is refused.
    for (const auto& [api, raw] : std::vector<std::pair<std::string, std::string>>{
             {"http://127.0.0.1:4443", "https://localhost"},
             {"https://127.0.0.1", "http://localhost"},
             {"https://127.0.0.1/", "https://localhost"},
             {"https://127.0.0.1/api", "https://localhost"},
             {"ftp://127.0.0.1", "https://localhost"},
             {"not a url", "https://localhost"},
         }) {
        auto client = skills::GitHubClient::for_endpoints(api, raw);
        EXPECT_FALSE(client) << api << " " << raw;
    }
}

// ---- the client against the fake server ----

class GitHubClientTest : public test_support::FakeGitHubTest {};

TEST_F(GitHubClientTest, SendsTheFixedHeadersToEitherHost) {
    // The override is keyed by path alone. It answers on both the API and the raw base, and it
    // still matches when the request carries a query.
    server().set_override("/probe", FakeResponse{.body = "api"});
    const auto client = server().client();
    auto api = client.get(server().api_base() + "/probe?x=1");
    ASSERT_TRUE(api);
    EXPECT_EQ(*skills::read_limited_body(std::move(*api), 10), "api");
    auto raw = client.get(server().raw_base() + "/probe");
    ASSERT_TRUE(raw);

    const auto requests = server().requests();
    // The requests are indexed below, so a wrong count must end the test here.
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_FALSE(requests[0].is_raw());
    EXPECT_EQ(requests[0].query, "x=1");
    EXPECT_TRUE(requests[1].is_raw());
    for (const auto& request : requests) {
        EXPECT_EQ(request.header("user-agent"), "moradel-zaver-skill-installer");
        EXPECT_EQ(request.header("accept"), "application/vnd.github+json");
        // Requests go out without credentials, to the API host as well as the raw one.
        EXPECT_EQ(request.header("authorization"), std::nullopt);
    }
}

TEST_F(GitHubClientTest, UrlsOutsideTheTwoHostsSendNothing) {
    const auto client = server().client();
    const std::string port = std::to_string(server().port());
    // The first and last rows use the permitted address and port with another scheme, and the
    // second changes only the last part of the address. Scheme and host must therefore both match.
    const std::vector<std::string> urls = {"http://127.0.0.1:" + port + "/probe", "https://127.0.0.2:" + port + "/probe",
                                           "https://example.invalid/probe", "not a url",
                                           "ftp://127.0.0.1:" + port + "/probe"};
    for (const std::string& url : urls) {
        auto response = client.get(url);
        EXPECT_EQ(installer_error_kind(response), Kind::UnsafeResponse) << url;
    }
    // Port and path play no part in the host check.
    EXPECT_EQ(installer_error_kind(client.get("https://127.0.0.1:1/nothing")), Kind::RequestFailed);
    // The request to port 1 passed the host check but went to a different port, so it leaves no
    // trace here either. Its RequestFailed, as opposed to UnsafeResponse, is what shows that the
    // URL was let through.
    EXPECT_EQ(server().request_count(), 0U);
}

TEST_F(GitHubClientTest, StatusesMapOntoInstallerErrors) {
    struct Case {
        int status;
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<Kind> expected;
    };
    // The rows sit on the edges of each range. 300 is a plain failure, whereas 301, 302 and 399
    // count as redirects, even without a Location header. For 403 the remaining quota decides: the
    // exact text "0" means rate limited, while "00", "1" or no header means private. The header
    // name is matched without regard to case.
    const std::vector<Case> cases = {
        {200, {}, std::nullopt},
        {204, {}, std::nullopt},
        {299, {}, std::nullopt},
        {300, {}, Kind::RequestFailed},
        {301, {{"Location", "/target"}}, Kind::UnsafeResponse},
        {302, {{"Location", "/target"}}, Kind::UnsafeResponse},
        {399, {}, Kind::UnsafeResponse},
        {400, {}, Kind::RequestFailed},
        {401, {}, Kind::PrivateRepository},
        {402, {}, Kind::RequestFailed},
        {403, {{"x-ratelimit-remaining", "0"}}, Kind::RateLimited},
        {403, {{"X-RateLimit-Remaining", "0"}}, Kind::RateLimited},
        {403, {{"x-ratelimit-remaining", "00"}}, Kind::PrivateRepository},
        {403, {{"x-ratelimit-remaining", "1"}}, Kind::PrivateRepository},
        {403, {}, Kind::PrivateRepository},
        {404, {}, Kind::NotFound},
        {405, {}, Kind::RequestFailed},
        {428, {}, Kind::RequestFailed},
        {429, {}, Kind::RateLimited},
        {430, {}, Kind::RequestFailed},
        {500, {}, Kind::RequestFailed},
        {503, {}, Kind::RequestFailed},
    };
    const auto client = server().client();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // Each round replaces the answer for the same path, so one client can serve the whole
        // table.
        server().set_override("/status", FakeResponse{.status = c.status, .headers = c.headers, .body = "x"});
        auto response = client.get(server().api_base() + "/status");
        EXPECT_EQ(installer_error_kind(response), c.expected);
        if (response) {
            EXPECT_EQ(response->status(), c.status);
        }
    }
    // A redirect is never followed.
    for (const auto& request : server().requests()) EXPECT_EQ(request.path, "/status");
}

TEST_F(GitHubClientTest, BodyLimits) {
    const auto client = server().client();
    // Installs the answer, fetches it and reads the body, so a caller sees one result whichever
    // step failed. The error is wrapped in the full expected type because the lambda states no
    // return type and both returns must then agree.
    const auto read = [&](FakeResponse response, std::uint64_t limit) {
        server().set_override("/body", std::move(response));
        auto got = client.get(server().api_base() + "/body");
        if (!got) return std::expected<std::string, GitHubInstallError>(std::unexpected(got.error()));
        return skills::read_limited_body(std::move(*got), limit);
    };
    const std::string body(1000, 'b');
    // The limit is inclusive: 1000 bytes pass with a limit of 1000.
    EXPECT_EQ(read(FakeResponse{.body = body}, 1000), body);
    // A chunked answer declares no length, so the limit can only be applied while the bytes
    // arrive. The same 1000 bytes fail below with a limit of 999.
    EXPECT_EQ(read(FakeResponse{.body = body, .chunked = true}, 1000), body);
    EXPECT_EQ(installer_error_kind(read(FakeResponse{.body = body, .chunked = true}, 999)), Kind::SizeLimit);
    EXPECT_EQ(read(FakeResponse{.body = ""}, 0), "");

    // A declared length over the limit is refused without reading: the body
    // never comes, and the answer is still immediate.
    EXPECT_EQ(installer_error_kind(read(FakeResponse{.body = std::string(1001, 'b'), .stall_after_headers = true}, 1000)),
              Kind::SizeLimit);
    // An undeclared long body is cut off once past the limit.
    EXPECT_EQ(installer_error_kind(read(FakeResponse{.body = std::string(300 * 1024, 'b'), .chunked = true}, 64 * 1024)),
              Kind::SizeLimit);
}

TEST_F(GitHubClientTest, RequestTimeoutAndStop) {
    server().set_override("/slow", FakeResponse{.stall_before_headers = true});
    // The short timeout keeps the two stalled requests from holding up the test run.
    const auto client = server().client(skills::GitHubLimits{.request_timeout = std::chrono::milliseconds(800)});
    EXPECT_EQ(installer_error_kind(client.get(server().api_base() + "/slow")), Kind::TimedOut);

    // A stalled body read times out as well.
    server().set_override("/slow-body", FakeResponse{.body = "late", .stall_after_headers = true});
    // The headers do arrive here, so get() succeeds and the timeout shows up only in the body
    // read. The request limit thus still applies after get() has returned.
    auto response = client.get(server().api_base() + "/slow-body");
    ASSERT_TRUE(response);
    EXPECT_EQ(installer_error_kind(skills::read_limited_body(std::move(*response), 100)), Kind::TimedOut);

    // The caller's stop abandons a request in flight at once.
    const auto patient = server().client();
    std::stop_source stop;
    auto pending = std::async(std::launch::async, [&] { return patient.get(server().api_base() + "/slow", stop.get_token()); });
    // Two requests were logged above, so the third is the one now pending. Waiting for it makes
    // sure that the stop hits a request in flight and not one that has yet to start.
    ASSERT_TRUE(server().wait_for_requests(3, std::chrono::seconds(10)));
    stop.request_stop();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // A stop is reported as RequestFailed, not TimedOut, which also tells it apart from a timeout
    // that happened to fire.
    EXPECT_EQ(installer_error_kind(pending.get()), Kind::RequestFailed);
}

// ---- reference resolution ----

class GitHubReferenceTest : public test_support::FakeGitHubTest {
protected:
    const std::string commit = FakeGitHubServer::sha_of("commit");
    const std::string other = FakeGitHubServer::sha_of("other");

    // Replaces the fake repository and resolves with a new client. It does not clear the request
    // log, so a caller that counts requests must reset the server first.
    std::expected<skills::ResolvedGitHubSource, GitHubInstallError> resolve(const FakeRepository& repo,
                                                                            const std::string& ref) {
        server().set_repository(kOwner, kRepo, repo);
        return skills::resolve_github_reference(server().client(), source_for(ref));
    }

    // refs/tags/{name} -> tag objects t1..tn -> the commit.
    FakeRepository tag_chain(const std::string& name, int tag_objects) {
        FakeRepository repo;
        std::string target = commit;
        std::string type = "commit";
        // Builds the chain backwards from the commit, since each object must name the SHA it
        // points to. With two objects, tag2 points to the commit, tag1 to tag2 and the reference
        // to tag1. With none the loop is skipped and the reference points straight at the commit.
        for (int i = tag_objects; i >= 1; --i) {
            const std::string sha = FakeGitHubServer::sha_of("tag" + std::to_string(i));
            repo.tag_objects[sha] = FakeObject{target, type};
            target = sha;
            type = "tag";
        }
        repo.tags[name] = FakeObject{target, type};
        return repo;
    }
};

TEST_F(GitHubReferenceTest, BranchesTagsAndCommits) {
    FakeRepository repo;
    repo.default_branch = "develop";
    repo.branches["develop"] = commit;
    repo.branches["main"] = other;
    repo.branches["both"] = commit;
    repo.tags["both"] = FakeObject{other};
    repo.tags["v1"] = FakeObject{other};

    struct Case {
        std::string ref;
        std::string expected_commit;
        std::size_t requests;
    };
    // HEAD costs two requests, one for the repository record that names the default branch and one
    // for that branch. A literal SHA costs none and comes back in lower case. Its row must stay
    // last, because the check after the loop reads the log of the final round.
    const std::vector<Case> cases = {
        {"HEAD", commit, 2},
        {"main", other, 1},
        {"both", commit, 1},  // a branch wins over a tag of the same name
        {"v1", other, 2},     // a lightweight tag after the branch miss
        {"0123456789ABCDEF0123456789abcdef01234567", "0123456789abcdef0123456789abcdef01234567", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ref);
        server().reset();
        auto resolved = resolve(repo, c.ref);
        ASSERT_TRUE(resolved) << resolved.error().display();
        EXPECT_EQ(resolved->commit_sha, c.expected_commit);
        // The requested ref is kept as typed, so HEAD stays HEAD and an upper case SHA keeps its
        // case here, unlike commit_sha.
        EXPECT_EQ(resolved->requested_ref, c.ref);
        EXPECT_EQ(resolved->repository_url, "https://github.com/octo/skills");
        EXPECT_EQ(server().request_count(), c.requests);
    }
    const auto requests = server().requests();
    EXPECT_TRUE(requests.empty());  // the literal SHA asked nothing
    server().reset();
    // Resolves v1 once more with a clean log to see the order of the two lookups, branch first and
    // then tag.
    ASSERT_TRUE(resolve(repo, "v1"));
    ASSERT_EQ(server().request_count(), 2U);
    EXPECT_EQ(server().requests()[0].path, "/repos/octo/skills/git/ref/heads/v1");
    EXPECT_EQ(server().requests()[1].path, "/repos/octo/skills/git/ref/tags/v1");
}

TEST_F(GitHubReferenceTest, AnnotatedTagsArePeeledUpToFiveHops) {
    for (int objects = 1; objects <= 5; ++objects) {
        SCOPED_TRACE(objects);
        server().reset();
        auto resolved = resolve(tag_chain("v2", objects), "v2");
        // Five pairs are examined at most: the reference and four tag objects.
        if (objects <= 4) {
            // With four objects the reference gives pair one and each fetched object one more, so
            // pair five is the commit and the chain resolves. With five objects pair five is still
            // a tag, and the resolution gives up.
            ASSERT_TRUE(resolved) << resolved.error().display();
            EXPECT_EQ(resolved->commit_sha, commit);
        } else {
            EXPECT_EQ(installer_error_kind(resolved), Kind::UnsafeResponse);
        }
        // Two requests are the branch miss and the tag reference, and each tag object adds one.
        // The failing chain of five therefore makes seven requests: the fifth object is still
        // fetched before the resolution ends.
        EXPECT_EQ(server().request_count(), 2U + static_cast<std::size_t>(objects));
    }
}

TEST_F(GitHubReferenceTest, FailuresOfTheResolution) {
    const std::string upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF01";
    FakeRepository lower_cased;
    // A SHA that the server sends in upper case is lowered too, not just one typed by the caller.
    lower_cased.branches["main"] = upper;
    auto resolved = resolve(lower_cased, "main");
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->commit_sha, "abcdef0123456789abcdef0123456789abcdef01");

    struct Case {
        std::string name;
        FakeRepository repo;
        std::string ref;
        Kind expected;
    };
    FakeRepository no_default;
    no_default.default_branch.reset();
    FakeRepository bad_default;
    // The name comes from the server, yet it must pass the same ref rule as user input, so "-x"
    // ends in InvalidSource.
    bad_default.default_branch = "-x";
    FakeRepository tree_target;
    // The SHA itself is valid, so the object type alone causes the refusal.
    tree_target.tags["t"] = FakeObject{commit, "tree"};
    FakeRepository blob_target;
    blob_target.tags["t"] = FakeObject{commit, "blob"};
    FakeRepository short_sha;
    // The same 39 digits give two results in the table. As a requested ref they are just a name
    // that is not found, but as the target of a branch they make the answer unusable.
    short_sha.branches["main"] = commit.substr(1);
    const std::vector<Case> cases = {
        {"no default branch", no_default, "HEAD", Kind::NotFound},
        {"invalid default branch", bad_default, "HEAD", Kind::InvalidSource},
        {"missing everywhere", FakeRepository{}, "nothing", Kind::NotFound},
        {"39 hex digits are a name", FakeRepository{}, commit.substr(1), Kind::NotFound},
        {"tree target", tree_target, "t", Kind::UnsafeResponse},
        {"blob target", blob_target, "t", Kind::UnsafeResponse},
        {"target not a sha", short_sha, "main", Kind::UnsafeResponse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server().reset();
        EXPECT_EQ(installer_error_kind(resolve(c.repo, c.ref)), c.expected);
    }
}

TEST_F(GitHubReferenceTest, UnreadableAnswers) {
    const std::string repo_path = "/repos/octo/skills";
    const std::string branch_path = repo_path + "/git/ref/heads/main";
    struct Case {
        std::string name;
        std::string path;
        FakeResponse response;
        std::string ref;
        Kind expected;
    };
    // A default branch of the wrong type counts as absent and gives NotFound, whereas a reference
    // of the wrong shape gives UnsafeResponse. The record over the cap is one whose branch name
    // alone fills kMaxGitHubJsonBytes, so the JSON around it exceeds the limit; it too ends in
    // UnsafeResponse and not in SizeLimit.
    const std::vector<Case> cases = {
        {"record not JSON", repo_path, FakeResponse{.body = "<html>"}, "HEAD", Kind::UnsafeResponse},
        {"record with trailing bytes", repo_path, FakeResponse{.body = R"({"default_branch":"main"} x)"}, "HEAD",
         Kind::UnsafeResponse},
        {"default branch not a string", repo_path, FakeResponse{.body = R"({"default_branch":1})"}, "HEAD",
         Kind::NotFound},
        {"record over the JSON cap", repo_path,
         FakeResponse{.body = R"({"default_branch":")" + std::string(skills::kMaxGitHubJsonBytes, 'a') + "\"}",
                      .chunked = true},
         "HEAD", Kind::UnsafeResponse},
        {"reference without object", branch_path, FakeResponse{.body = R"({"ref":"x"})"}, "main",
         Kind::UnsafeResponse},
        {"sha not a string", branch_path, FakeResponse{.body = R"({"object":{"sha":1,"type":"commit"}})"}, "main",
         Kind::UnsafeResponse},
        {"rate limited branch lookup", branch_path,
         FakeResponse{.status = 403, .headers = {{"x-ratelimit-remaining", "0"}}}, "main", Kind::RateLimited},
        {"private branch lookup", branch_path, FakeResponse{.status = 403}, "main", Kind::PrivateRepository},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server().reset();
        FakeRepository repo;
        repo.branches["main"] = commit;
        // The tag of the same name is valid on purpose. If a failed branch lookup fell through to
        // the tags, the ref would resolve to this other commit and the test would notice.
        repo.tags["main"] = FakeObject{other};
        // The override takes precedence over the repository that resolve() registers afterwards,
        // so the branch set above is not what the client sees on the overridden path.
        server().set_override(c.path, c.response);
        EXPECT_EQ(installer_error_kind(resolve(repo, c.ref)), c.expected);
        if (c.path == branch_path) {
            // Only a missing branch goes on to the tag lookup.
            EXPECT_EQ(server().request_count(), 1U);
        }
    }
}

}  // namespace
