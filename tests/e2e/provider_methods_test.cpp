// provider/models and provider/configure against the scripted model server:
// the results, the reasoning refusals, and an API key that never comes back
// out of the agent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "e2e/protocol_client.hpp"
#include "support/fake_model_server.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using test_support::ScriptedResponse;

// The listing puts "thinker" first and gives "plain" nothing but an id. Call 2 below therefore
// shows two things: the model names come back sorted, and a model without reported details is
// listed under "models" but gets no entry in "model_capabilities".
constexpr std::string_view kModelsAnswer =
    R"({"data":[{"id":"thinker","reasoning":{"mandatory":false,"supported_efforts":["low","high"],)"
    R"("default_effort":"high"},"supported_parameters":["reasoning"]},{"id":"plain"}]})";
// Compared as exact text, so the order of the keys matters. The options are the two reported
// efforts, in reported order, followed by "auto", "none" and "enabled". The resolved default is
// "auto" even though the endpoint reports "high" as its default effort.
constexpr std::string_view kThinkerRecord =
    R"({"model_id":"thinker","provenance":"provider_reported","reasoning":{"default_effort":"high",)"
    R"("mandatory":false,"supported_efforts":["low","high"]},"reasoning_options":["low","high","auto","none",)"
    R"("enabled"],"resolved_default_reasoning":"auto","supported_parameters":["reasoning"]})";
// The two keys differ so that the Authorization header of a request tells which one was used: this
// one travels only inside discovery call 2, the other is handed over by configure call 6.
constexpr std::string_view kFirstKey = "sk-first-secret-1234";
constexpr std::string_view kStoredKey = "sk-stored-secret-5678";

// The result is pasted in as raw JSON, while the id is put in quotes. Tests compare the whole
// line, so an extra field or a different field order fails them.
std::string ok(std::string_view id, std::string_view result) {
    return R"({"version":"0.1","id":")" + std::string(id) + R"(","result":)" + std::string(result) + "}";
}

// The message is pasted between quotes without escaping, so it must already be valid inside a JSON
// string.
std::string refused(std::string_view id, std::string_view message) {
    return R"({"version":"0.1","id":")" + std::string(id) + R"(","error":{"code":-32602,"message":")" +
           std::string(message) + R"("}})";
}

// Joins the contents of the regular files at any depth, read as bytes. The order of the files is
// unspecified, which does not matter for a substring search; file names are not part of the text.
std::string all_files_under(const fs::path& root) {
    std::string text;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        text.append((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    return text;
}

// The calls share one agent and build on each other, so their order matters. Ids count up from 1
// and initialize takes the first, which is why the first call here expects "2"; inserting a call
// shifts every later id.
TEST(ProviderMethodsE2e, DiscoverConfigureAndRefuse) {
    test_support::TempDir dir;
    test_support::FakeModelServer server;
    // Answers are used up in order by the three discovery calls 2, 8 and 9.
    server.enqueue(ScriptedResponse::text(200, std::string(kModelsAnswer)));
    server.enqueue(ScriptedResponse::text(200, std::string(kModelsAnswer)));
    server.enqueue(ScriptedResponse::text(401, R"({"error":"no"})"));
    const std::string base = server.base_url();

    e2e::ProtocolClient client(dir.path() / "env");
    ASSERT_THAT(client.initialize(dir.path() / "root"), HasSubstr(R"("status":"initialized")"));

    // 2: discovery with the request's key, under the kind's display name.
    EXPECT_EQ(client.call("provider/models", R"({"provider_kind":"OpenAI Compatible","custom_base_url":)" +
                                                 e2e::quoted(base) + R"(,"api_key":")" + std::string(kFirstKey) + R"("})"),
              ok("2", R"({"error":null,"model_capabilities":{"thinker":)" + std::string(kThinkerRecord) +
                          R"(},"models":["plain","thinker"],"supported":true})"));
    // Must stop the test on failure, since the next lines index the first recorded request.
    ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(5)));
    EXPECT_EQ(server.requests()[0].path, "/v1/models");
    EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer " + std::string(kFirstKey));

    // 3-7: the effort is checked against what discovery learned.
    const std::string configure_prefix = R"({"provider_kind":"custom_openai_compatible","model":"thinker",)";
    // The effort is lowercased before the check, so "MAX" is reported as 'max'. It is a known
    // effort word, but not among the options learned for "thinker".
    EXPECT_EQ(client.call("provider/configure", configure_prefix + R"("reasoning_effort":"MAX"})"),
              refused("3", "reasoning effort 'max' is unsupported for model 'thinker'"));
    // A word that is no effort at all fails earlier, in parsing, with a different message that
    // names no model.
    EXPECT_EQ(client.call("provider/configure", configure_prefix + R"("reasoning_effort":"loud"})"),
              refused("4", "Invalid reasoning effort: Unknown reasoning effort: loud"));
    // "auto" would be accepted, so the kind alone causes this refusal. Calls 11 and 12 use the
    // accepted spelling, "moradel_gateway".
    EXPECT_EQ(client.call("provider/configure", R"({"provider_kind":"Moradel Gateway","model":"m","reasoning_effort":"auto"})"),
              refused("5", "Unsupported provider kind: Moradel Gateway"));
    // "High" matches the learned "high" whatever its case. This call also leaves the key that call
    // 8 relies on, and its answer repeats the base URL but not the key.
    EXPECT_EQ(client.call("provider/configure", configure_prefix + R"("reasoning_effort":"High","custom_base_url":)" +
                                                    e2e::quoted(base) + R"(,"api_key":")" + std::string(kStoredKey) + R"("})"),
              ok("6", R"({"active_model":"thinker","active_provider":"custom_openai_compatible","effective_base_url":")" +
                          base + R"(","status":"configured"})"));
    EXPECT_EQ(client.call("provider/configure", R"({"provider_kind":"custom_openai_compatible"})"),
              R"({"version":"0.1","id":"7","error":{"code":-32602,"message":"Invalid provider configuration params: )"
              R"(missing field `model`"}})");

    // 8: without a key in the request the stored key of the kind is sent.
    EXPECT_THAT(client.call("provider/models", R"({"provider_kind":"custom_openai_compatible","custom_base_url":)" +
                                                   e2e::quoted(base) + "}"),
                HasSubstr(R"("supported":true)"));
    // The count covers the whole test. Index 1 being call 8 also shows that configure calls 3 to 7
    // sent nothing to the server.
    ASSERT_TRUE(server.wait_for_requests(2, std::chrono::seconds(5)));
    EXPECT_EQ(server.requests()[1].header("Authorization"), "Bearer " + std::string(kStoredKey));

    // 9: a failed discovery is an ordinary result; it forgets what the kind
    // had learned, so the effort is no longer checked against it (10).
    EXPECT_EQ(client.call("provider/models", R"({"provider_kind":"custom_openai_compatible","custom_base_url":)" +
                                                 e2e::quoted(base) + "}"),
              ok("9", R"({"error":"HTTP 401 Auth Error: API key invalid or unauthorized for model discovery.",)"
                      R"("model_capabilities":{},"models":[],"supported":false})"));
    // The same effort that call 3 refused for the same model.
    EXPECT_THAT(client.call("provider/configure", configure_prefix + R"("reasoning_effort":"max"})"),
                HasSubstr(R"("status":"configured")"));

    // 11-12: the gateway refuses an explicit effort for a model it knows
    // nothing about; "auto" is always accepted.
    EXPECT_EQ(client.call("provider/configure", R"({"provider_kind":"moradel_gateway","model":"g","reasoning_effort":"low"})"),
              refused("11", "reasoning capabilities for model 'g' are unavailable; refresh the Gateway model catalog "
                            "before selecting an explicit effort"));
    // Kept in a variable because only the start and the end of the answer are checked; the host in
    // the base URL is left open.
    const std::string gateway = client.call("provider/configure",
                                            R"({"provider_kind":"moradel_gateway","model":"g","reasoning_effort":"auto"})");
    EXPECT_THAT(gateway, HasSubstr(R"({"active_model":"g","active_provider":"moradel_gateway","effective_base_url":")"));
    EXPECT_THAT(gateway, HasSubstr(R"(/api/gateway/openai/v1","status":"configured"})"));

    // Ends the agent first, so that the checks below see its complete output and the files it left
    // behind.
    auto done = client.finish();
    // Refusals of the kind and the reasoning are not traced as responses;
    // unreadable params are.
    EXPECT_THAT(done.err, Not(HasSubstr("[IPC] response 3 ")));
    // The space after the number keeps the pattern from matching longer ids that start with the
    // same digit.
    EXPECT_THAT(done.err, Not(HasSubstr("[IPC] response 5 ")));
    EXPECT_THAT(done.err, HasSubstr("[IPC] response 7 method=provider/configure status=error"));
    // The keys never leave the agent except towards the endpoint.
    for (const std::string_view key : {kFirstKey, kStoredKey}) {
        EXPECT_THAT(done.out, Not(HasSubstr(key)));
        EXPECT_THAT(done.err, Not(HasSubstr(key)));
        // The directory holds both the agent's environment and its storage root, so both are
        // searched.
        EXPECT_THAT(all_files_under(dir.path()), Not(HasSubstr(key)));
    }
}

// No initialize is sent here, so ids start at 1 and both refusals come from an agent that has not
// been initialized.
TEST(ProviderMethodsE2e, UnsupportedDiscoveryKind) {
    test_support::TempDir dir;
    e2e::ProtocolClient client(dir.path());
    EXPECT_EQ(client.call("provider/models", R"({"provider_kind":"openai"})"),
              refused("1", "Unsupported provider kind: openai"));
    // An array is read as the fields by position, so an empty one fails on its length instead of
    // being reported as the wrong type.
    EXPECT_EQ(client.call("provider/models", "[]"),
              R"({"version":"0.1","id":"2","error":{"code":-32602,"message":"Invalid provider models params: )"
              R"(invalid length 0, expected struct ProviderModelsParams with 3 elements"}})");
}

}  // namespace
