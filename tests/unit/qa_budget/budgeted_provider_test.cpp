// The budgeted provider in front of a real provider talking to a scripted
// model server: admission and its refusals, the record on disk before the
// request leaves, the forced output cap in the body the server receives,
// and settlement from the usage the stream reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "providers/capabilities.hpp"
#include "providers/input_estimate.hpp"
#include "providers/model_provider.hpp"
#include "qa_budget/budgeted_provider.hpp"
#include "support/fake_model_server.hpp"
#include "support/temp_dir.hpp"
#include "unit/qa_budget/qa_fixtures.hpp"

namespace {

namespace ev = providers::stream_event;
using providers::ProviderRequest;
using providers::StreamItem;
using qa_budget::QaBudget;
using qa_budget::QaBudgetConfig;
using records::RequestRecordState;
using test_support::FakeModelServer;
using test_support::ScriptedResponse;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Prefix of every refusal text these tests compare. The provider's own size check produces it as
// well as the budget, so a test has to match the words after it to tell the two apart.
constexpr std::string_view kRefusal = "Provider request exceeds configured budget: ";
// 40 prompt, 7 completion and 4 cached tokens; the settlement checks below expect exactly these
// numbers. The empty choices list means the payload yields a usage item and no text.
constexpr std::string_view kUsage =
    R"({"choices":[],"usage":{"prompt_tokens":40,"completion_tokens":7,"prompt_tokens_details":{"cached_tokens":4}}})";
// Yields two stream items, a text delta and a finish reason, but no usage. A request answered with
// this alone therefore ends up unresolved.
constexpr std::string_view kText = R"({"choices":[{"delta":{"content":"hi"},"finish_reason":"stop"}]})";

// The one combination that passes the strict route check: the model id equals the configured "m1",
// the provenance is ProviderReported, and max_tokens is among the supported parameters. The
// refusal test breaks one of these at a time.
records::ModelCapabilityMetadata reported_capabilities() {
    records::ModelCapabilityMetadata caps;
    caps.model_id = "m1";
    caps.provenance = records::CapabilityProvenance::ProviderReported;
    caps.supported_parameters = std::vector<std::string>{"tools", "max_tokens"};
    return caps;
}

// Leaving out caps gives the verified record, while passing std::nullopt explicitly configures a
// provider with no capability record at all.
std::shared_ptr<providers::ModelProvider> model_provider(
    const std::string& base_url, std::optional<records::ModelCapabilityMetadata> caps = reported_capabilities()) {
    auto config = providers::default_non_secret_config();
    config.active_provider = records::ProviderKind::CustomOpenAiCompatible;
    config.custom.base_url = base_url;
    config.custom.model = "m1";
    config.custom.capabilities = std::move(caps);
    return providers::OpenAiCompatibleProvider::with_client(config, "sk", *http::Client::create());
}

// The message is fixed so that its input estimate is the same in every test. Without max_tokens
// the request states no cap of its own.
ProviderRequest hello(std::optional<std::uint32_t> max_tokens = std::nullopt) {
    ProviderRequest request;
    providers::ProviderMessage user;
    user.content = "hello there";
    request.messages = {user};
    request.max_tokens = max_tokens;
    return request;
}

records::DetailedUsage reported(std::uint64_t prompt, std::uint64_t completion, std::uint64_t cached) {
    records::DetailedUsage usage;
    usage.prompt_tokens = prompt;
    usage.completion_tokens = completion;
    usage.cached_prompt_tokens = cached;
    return usage;
}

// Taken from the estimator itself, so the limit tests can sit exactly on and one below the bound
// without hard-coding its formula. Having static storage, it can be used in the captureless
// lambdas of those cases.
const std::uint64_t kHelloEstimate = providers::estimate_provider_input(hello().messages, {});

// Reads the ledger at the moment the provider is called, then calls it.
class LedgerWitness final : public providers::ModelProvider {
public:
    LedgerWitness(std::shared_ptr<providers::ModelProvider> inner, std::filesystem::path folder)
        : inner_(std::move(inner)), folder_(std::move(folder)) {}
    std::string_view kind_name() const override { return inner_->kind_name(); }
    std::string effective_model_id(std::string_view m) const override { return inner_->effective_model_id(m); }
    // Must be forwarded: the strict check refuses a route without a capability record, and the
    // request would then never reach this witness.
    std::optional<records::ModelCapabilityMetadata> model_capabilities() const override {
        return inner_->model_capabilities();
    }
    json::Value reasoning_request_fields(records::NormalizedReasoning r) const override {
        return inner_->reasoning_request_fields(r);
    }
    std::expected<providers::ProviderEventStream, providers::ProviderError> stream_chat(
        ProviderRequest request, std::stop_token stop) const override {
        // Read before the inner call, so the snapshot holds what was on disk before anything could
        // be sent.
        seen.push_back(qa_test::ledger_on_disk(folder_));
        return inner_->stream_chat(std::move(request), std::move(stop));
    }
    // Mutable because stream_chat is const and still has to store a snapshot for each call.
    mutable std::vector<qa_budget::QaLedgerState> seen;

private:
    std::shared_ptr<providers::ModelProvider> inner_;
    std::filesystem::path folder_;
};

// Reads until next() returns nothing, keeping error items along with the events. Reading to the
// end matters beyond the items returned, because a stream dropped earlier leaves its request
// unresolved.
std::vector<StreamItem> drain(providers::ProviderEventStream& stream) {
    std::vector<StreamItem> out;
    while (auto item = stream.next()) out.push_back(std::move(*item));
    return out;
}

// "admitted" only means that a stream was handed back. It says nothing about how that stream ends
// or how the request is settled.
std::string outcome_text(const std::expected<providers::ProviderEventStream, providers::ProviderError>& result) {
    return result ? std::string("admitted") : result.error().to_string();
}

// One budget in its own folder with one active scope, and a server.
struct Rig {
    // With enable false the budget exists but has no active scope. The check is an EXPECT because
    // gtest's fatal ASSERT macros cannot be used in a constructor.
    explicit Rig(QaBudgetConfig config = small_config(), bool enable = true) {
        if (enable) {
            EXPECT_EQ(qa_test::error_text(budget->enable_scope("qa", config, true)), "ok");
        }
    }
    static QaBudgetConfig small_config() {
        QaBudgetConfig c = qa_test::accepted_config();
        c.max_requests = 10;
        c.max_output_tokens_per_request = 4096;
        return c;
    }
    // Each call makes a new wrapper around the same budget, so counts and unresolved requests
    // carry over from one wrapped provider to the next within a Rig.
    std::shared_ptr<providers::ModelProvider> wrapped(std::shared_ptr<providers::ModelProvider> inner) const {
        return qa_budget::wrap_with_qa_budget(std::move(inner), budget);
    }
    std::shared_ptr<providers::ModelProvider> wrapped() const { return wrapped(model_provider(server.base_url())); }
    // One whole request answered with these payloads; its outcome text.
    std::string run(const std::vector<std::string>& payloads, ProviderRequest request = hello()) {
        // Queued before the call so the server has an answer ready. When the request is refused,
        // nothing reaches the server to use it up.
        server.enqueue(ScriptedResponse::sse(payloads));
        auto stream = wrapped()->stream_chat(std::move(request));
        // Draining lets the request settle. Otherwise it would stay unresolved and block the next
        // run on this Rig.
        if (stream) drain(*stream);
        return outcome_text(stream);
    }
    [[nodiscard]] qa_budget::QaLedgerState ledger() const { return qa_test::ledger_on_disk(dir.path()); }
    // Returns a reference into the ledger passed in, so callers keep that ledger in a local for as
    // long as they use the record. It needs a "qa" scope with at least one request.
    [[nodiscard]] const records::RequestRecord& last(const qa_budget::QaLedgerState& l) const {
        return l.scopes.at("qa").requests.back();
    }

    // Declared before budget because budget's initializer uses its path. Members are destroyed in
    // reverse order, so the budget reference is released before the folder object goes.
    test_support::TempDir dir;
    FakeModelServer server;
    std::shared_ptr<QaBudget> budget = QaBudget::open(dir.path());
};

TEST(QaBudgetedProvider, WithoutAnActiveScopeRequestsPassUnchangedAndUnrecorded) {
    Rig rig(Rig::small_config(), false);
    EXPECT_EQ(rig.run({std::string(kText), "[DONE]"}), "admitted");
    ASSERT_EQ(rig.server.requests().size(), 1U);
    // hello() asks for no cap, so a max_tokens in the body could only have been added by the
    // budget.
    EXPECT_THAT(rig.server.requests()[0].body, ::testing::Not(HasSubstr("max_tokens")));
    EXPECT_FALSE(std::filesystem::exists(rig.dir.path() / qa_budget::kLedgerFileName));

    // Without a budget the provider is not wrapped at all.
    auto plain = model_provider(rig.server.base_url());
    // With a null budget the very same pointer comes back, not an equivalent wrapper.
    EXPECT_EQ(qa_budget::wrap_with_qa_budget(plain, nullptr), plain);
    EXPECT_EQ(rig.wrapped()->kind_name(), "custom_openai_compatible");
    EXPECT_EQ(rig.wrapped()->effective_model_id(""), "m1");
}

TEST(QaBudgetedProvider, AnotherRuntimesOwnerLockRefusesEvenWithoutAScope) {
    Rig rig(Rig::small_config(), false);
    // The Rig has already opened its budget on this folder and the lock can still be taken, so
    // opening alone does not hold it. The refusal comes only when a request is made.
    auto other = qa_budget::acquire_owner_lock(rig.dir.path());
    ASSERT_TRUE(other);
    auto result = rig.wrapped()->stream_chat(hello());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, providers::ProviderErrorKind::BudgetExceeded);
    EXPECT_THAT(result.error().to_string(),
                StartsWith(std::string(kRefusal) + "QA ledger is owned by another runtime: "));
    EXPECT_TRUE(rig.server.requests().empty());
}

TEST(QaBudgetedProvider, TheRecordIsOnDiskBeforeTheRequestLeavesAndUsageSettlesIt) {
    Rig rig;
    // The witness sits between the budget wrapper and the real provider, so it runs after
    // admission and before the request goes out.
    auto witness = std::make_shared<LedgerWitness>(model_provider(rig.server.base_url()), rig.dir.path());
    rig.server.enqueue(ScriptedResponse::sse({std::string(kText), std::string(kUsage), "[DONE]"}));
    auto stream = rig.wrapped(witness)->stream_chat(hello());
    ASSERT_TRUE(stream) << stream.error().to_string();

    ASSERT_EQ(witness->seen.size(), 1U);
    // A reference into the witness's vector. It stays valid because stream_chat is called only
    // once, so the vector does not grow again.
    const auto& before = witness->seen[0].scopes.at("qa").requests;
    ASSERT_EQ(before.size(), 1U);
    EXPECT_EQ(before[0].state, RequestRecordState::InFlight);
    EXPECT_EQ(before[0].estimated_input_tokens, kHelloEstimate);
    EXPECT_THAT(before[0].request_id, MatchesRegex("qa-1-[0-9]+"));
    EXPECT_EQ(before[0].reported_input_tokens, std::nullopt);

    // The wrapper reads the usage for itself but must still hand on every item, in order and
    // unchanged, including the usage and the end.
    const std::vector<StreamItem> want = {ev::TextDelta{"hi"}, ev::FinishReason{"stop"},
                                          ev::Usage{reported(40, 7, 4)},
                                          ev::Done{}};
    EXPECT_EQ(drain(*stream), want);
    EXPECT_THAT(rig.server.requests().at(0).body, HasSubstr(R"("max_tokens":4096)"));

    // Read from disk again after the drain. The same request id on the last record shows that
    // settlement updates the existing record and does not append a second one.
    const auto after = rig.ledger();
    const auto& record = rig.last(after);
    EXPECT_EQ(record.request_id, before[0].request_id);
    EXPECT_EQ(record.state, RequestRecordState::Completed);
    EXPECT_EQ(record.reported_input_tokens, 40U);
    EXPECT_EQ(record.cached_input_tokens, 4U);
    EXPECT_EQ(record.output_tokens, 7U);
    const QaBudgetConfig c = Rig::small_config();
    // Totals start at the configured baseline and grow by what was reported: 40 input, 4 cached, 7
    // output. The input estimate made at admission is not added on top.
    EXPECT_EQ(after.scopes.at("qa").reported_input_tokens, c.baseline_reported_input_tokens + 40);
    EXPECT_EQ(after.cumulative_reported_input_tokens, c.baseline_reported_input_tokens + 40);
    EXPECT_EQ(after.cumulative_cached_input_tokens, c.baseline_cached_input_tokens + 4);
    EXPECT_EQ(after.cumulative_output_tokens, c.baseline_output_tokens + 7);
    auto status = rig.budget->status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->find("requests_counted")->as_u64(), 1U);
    EXPECT_EQ(status->find("status_state")->as_string(), "enabled");
}

TEST(QaBudgetedProvider, WhileARequestIsOutStatusSaysRecoveryPending) {
    Rig rig;
    rig.server.enqueue(ScriptedResponse::sse({std::string(kText), "[DONE]"}));
    // The stream is kept in a local and not read, which holds the request in flight while the
    // status is taken.
    auto stream = rig.wrapped()->stream_chat(hello());
    ASSERT_TRUE(stream);
    auto status = rig.budget->status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->find("status_state")->as_string(), "recovery_pending");
    EXPECT_EQ(status->find("in_flight_requests")->as_u64(), 1U);
}

TEST(QaBudgetedProvider, TheScopesOutputCapIsForcedIntoTheBodySent) {
    Rig rig;
    // The smaller of the request's cap and the scope's 4096 wins: 100 stays 100, no cap becomes
    // 4096, and 9000 is cut to 4096. The trailing comma in each pattern stops 100 from also
    // matching a longer number such as 1000.
    const std::vector<std::pair<std::optional<std::uint32_t>, std::string>> cases = {
        {100, R"("max_tokens":100,)"}, {std::nullopt, R"("max_tokens":4096,)"}, {9000, R"("max_tokens":4096,)"}};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The answer carries usage so that each request settles; an unresolved one would get the
        // next case refused.
        EXPECT_EQ(rig.run({std::string(kUsage), "[DONE]"}, hello(cases[i].first)), "admitted");
        EXPECT_THAT(rig.server.requests().at(i).body, HasSubstr(cases[i].second)) << i;
    }
}

TEST(QaBudgetedProvider, AnUnverifiedRouteIsRefusedBeforeTheCounterMoves) {
    Rig rig;
    // Starts from the verified record and applies one change, so each refusal can be put down to
    // that single field.
    auto with = [](auto change) {
        auto caps = reported_capabilities();
        change(caps);
        return std::optional(caps);
    };
    const std::vector<std::optional<records::ModelCapabilityMetadata>> unverified = {
        std::nullopt,
        with([](auto& c) { c.provenance = records::CapabilityProvenance::UserConfigured; }),
        with([](auto& c) { c.provenance = records::CapabilityProvenance::ProviderDocumented; }),
        with([](auto& c) { c.provenance.reset(); }),
        with([](auto& c) { c.model_id = "m2"; }),
        with([](auto& c) { c.model_id.reset(); }),
        with([](auto& c) { c.supported_parameters = std::vector<std::string>{"tools"}; }),
        with([](auto& c) { c.supported_parameters.reset(); }),
    };
    for (const auto& caps : unverified) {
        auto result = rig.wrapped(model_provider(rig.server.base_url(), caps))->stream_chat(hello());
        EXPECT_EQ(outcome_text(result),
                  std::string(kRefusal) +
                      "strict QA mode requires verified max_tokens support for the effective provider/model route");
    }
    // A request for another model than the one the record describes.
    auto other_model = hello();
    // The provider and its record still describe "m1"; only the request names another model, which
    // is enough to make the route unverified.
    other_model.model = "m2";
    EXPECT_THAT(outcome_text(rig.wrapped()->stream_chat(other_model)), HasSubstr("strict QA mode"));
    EXPECT_TRUE(rig.server.requests().empty());

    EXPECT_EQ(rig.run({std::string(kUsage), "[DONE]"}), "admitted");
    // Nine refusals came before this request, eight from the list and one for the other model, yet
    // its id still begins with qa-1. A refused route uses up no number.
    EXPECT_THAT(rig.last(rig.ledger()).request_id, MatchesRegex("qa-1-[0-9]+"));
}

TEST(QaBudgetedProvider, LimitsAdmitUpToTheirBoundAndRefuseBeyond) {
    struct Case {
        std::string name;
        // A plain function pointer, so the lambdas below must not capture anything.
        void (*change)(QaBudgetConfig&);
        std::size_t requests;  // the last one's outcome is checked
        std::string want;
    };
    // Both token bounds are inclusive: an estimate equal to the limit, or baseline plus estimate
    // equal to the ceiling, is admitted, and one token less room refuses it. In the reported usage
    // case the ceiling is baseline plus 40. The first request settles at 40 and fills it, so the
    // second has no room for its estimate. That case needs the hello estimate to be at most 40, or
    // the first request would be refused already.
    const std::vector<Case> cases = {
        {"estimate at the limit", [](QaBudgetConfig& c) { c.max_estimated_input_tokens_per_request = kHelloEstimate; },
         1, "admitted"},
        {"estimate over the limit",
         [](QaBudgetConfig& c) { c.max_estimated_input_tokens_per_request = kHelloEstimate - 1; }, 1,
         "QA budget blocked: estimated input exceeds the per-request QA limit"},
        {"reservation at the ceiling",
         [](QaBudgetConfig& c) { c.max_reported_input_tokens = c.baseline_reported_input_tokens + kHelloEstimate; }, 1,
         "admitted"},
        {"reservation over the ceiling",
         [](QaBudgetConfig& c) { c.max_reported_input_tokens = c.baseline_reported_input_tokens + kHelloEstimate - 1; },
         1, "QA budget blocked: estimated input reservation reaches the cumulative input ceiling"},
        {"reported usage counts against the ceiling",
         [](QaBudgetConfig& c) { c.max_reported_input_tokens = c.baseline_reported_input_tokens + 40; }, 2,
         "QA budget blocked: estimated input reservation reaches the cumulative input ceiling"},
        {"allowance used up", [](QaBudgetConfig& c) { c.max_requests = 2; }, 3,
         "QA budget blocked: provider request allowance exhausted"},
    };
    for (const Case& c : cases) {
        QaBudgetConfig config = Rig::small_config();
        c.change(config);
        // A new Rig for each case, because usage and request counts pile up in the ledger.
        Rig rig(config);
        std::string outcome;
        for (std::size_t i = 0; i < c.requests; ++i) outcome = rig.run({std::string(kUsage), "[DONE]"});
        const std::string want = c.want == "admitted" ? c.want : std::string(kRefusal) + c.want;
        EXPECT_EQ(outcome, want) << c.name;
        // The loop keeps only the last outcome, so this count is what catches an earlier request
        // being refused. With an allowance of 2 and 3 requests, exactly 2 must arrive.
        EXPECT_EQ(rig.server.requests().size(), c.want == "admitted" ? c.requests : c.requests - 1) << c.name;
    }
}

TEST(QaBudgetedProvider, AFailedCallIsSettledByWhetherItMayHaveReachedTheProvider) {
    // A configuration error and the provider's own size check never leave
    // this process: nothing was spent, and the record does not count.
    QaBudgetConfig one = Rig::small_config();
    // With a single request allowed, the admission at the end of this part proves that neither
    // local failure was counted.
    one.max_requests = 1;
    Rig rig(one);
    auto bad_url = rig.wrapped(model_provider("ftp://example"))->stream_chat(hello());
    ASSERT_FALSE(bad_url);
    EXPECT_EQ(bad_url.error().kind, providers::ProviderErrorKind::Configuration);
    auto too_big = hello();
    too_big.max_request_bytes = 1;
    // This refusal comes after admission, from the provider's own size check. The word
    // "serialized" tells it from a budget refusal, which has the same prefix.
    EXPECT_THAT(outcome_text(rig.wrapped()->stream_chat(too_big)), StartsWith(std::string(kRefusal) + "serialized"));
    const auto ledger = rig.ledger();
    for (const auto& record : ledger.scopes.at("qa").requests) {
        EXPECT_EQ(record.state, RequestRecordState::DefiniteLocalRejection);
    }
    EXPECT_EQ(rig.run({std::string(kUsage), "[DONE]"}), "admitted");

    // A connection that failed may have reached the provider: unresolved,
    // and nothing more is admitted.
    Rig net;
    // Nothing listens on a closed local port, so the connection itself fails and the error is of
    // kind Network.
    auto refused = net.wrapped(model_provider("http://127.0.0.1:" + std::to_string(test_support::closed_local_port()) +
                                              "/v1"))
                       ->stream_chat(hello());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, providers::ProviderErrorKind::Network);
    EXPECT_EQ(net.last(net.ledger()).state, RequestRecordState::Unresolved);
    // This call goes to the Rig's working server, so the refusal comes from the unresolved record
    // and not from the connection.
    EXPECT_EQ(net.run({std::string(kUsage), "[DONE]"}),
              std::string(kRefusal) + "QA budget blocked: an earlier provider request has unresolved usage");
    EXPECT_TRUE(net.server.requests().empty());
}

TEST(QaBudgetedProvider, SettlementTakesTheLastUsageReport) {
    struct Case {
        std::string name;
        std::vector<std::string> payloads;
        RequestRecordState state;
        // Empty means the record must hold no value, which differs from a reported zero.
        std::optional<std::uint64_t> input, cached, output;
    };
    auto usage = [](std::string members) { return R"({"choices":[],"usage":{)" + members + "}}"; };
    // Follows the usage payload with no end marker after it; the usage already seen must still
    // settle the request.
    const std::string length_cut = R"({"choices":[{"delta":{},"finish_reason":"length"}]})";
    // A report without completion tokens is ignored whole, so its prompt count of 5 is not stored
    // either. Cached tokens are limited to the prompt count, 9 becoming 5, and a missing cached
    // count is stored as 0. Of two reports the later replaces the earlier, giving 6 and 3 and not
    // the sums 11 and 5. Once the end marker is seen, later usage no longer counts.
    const std::vector<Case> cases = {
        {"no usage", {std::string(kText), "[DONE]"}, RequestRecordState::Unresolved, {}, {}, {}},
        {"usage without completion tokens", {usage(R"("prompt_tokens":5)"), "[DONE]"}, RequestRecordState::Unresolved,
         {}, {}, {}},
        {"cached above prompt",
         {usage(R"("prompt_tokens":5,"completion_tokens":2,"prompt_tokens_details":{"cached_tokens":9})"), "[DONE]"},
         RequestRecordState::Completed, 5, 5, 2},
        {"no cached count", {usage(R"("prompt_tokens":5,"completion_tokens":2)"), "[DONE]"},
         RequestRecordState::Completed, 5, 0, 2},
        {"two reports", {usage(R"("prompt_tokens":5,"completion_tokens":2)"), usage(R"("prompt_tokens":6,"completion_tokens":3)"), "[DONE]"},
         RequestRecordState::Completed, 6, 0, 3},
        {"error item after usage", {std::string(kUsage), length_cut}, RequestRecordState::Completed, 40, 4, 7},
        {"end of body without the end marker", {std::string(kUsage)}, RequestRecordState::Completed, 40, 4, 7},
        {"usage after the end marker is not counted", {"[DONE]", std::string(kUsage)}, RequestRecordState::Unresolved,
         {}, {}, {}},
    };
    for (const Case& c : cases) {
        // Several cases end unresolved, which would block the next one on a shared budget.
        Rig rig;
        EXPECT_EQ(rig.run(c.payloads), "admitted") << c.name;
        const auto ledger = rig.ledger();
        const auto& record = rig.last(ledger);
        EXPECT_EQ(record.state, c.state) << c.name;
        EXPECT_EQ(record.reported_input_tokens, c.input) << c.name;
        EXPECT_EQ(record.cached_input_tokens, c.cached) << c.name;
        EXPECT_EQ(record.output_tokens, c.output) << c.name;
    }
}

TEST(QaBudgetedProvider, AStreamDroppedBeforeItsEndLeavesTheRequestUnresolved) {
    Rig rig;
    ScriptedResponse stalled = ScriptedResponse::sse({std::string(kUsage)});
    // Keeps the response from ending after the usage payload, so the stream cannot reach its end
    // before it is dropped.
    stalled.stall_after_writes = true;
    rig.server.enqueue(stalled);
    {
        auto stream = rig.wrapped()->stream_chat(hello());
        ASSERT_TRUE(stream);
        auto item = stream->next();
        // Two separate checks: the stream has not ended, and the item is an event and not an
        // error.
        ASSERT_TRUE(item && item->has_value());
        EXPECT_TRUE(std::holds_alternative<ev::Usage>(**item));
    }
    // Read only after the block above has destroyed the stream, since dropping it is what marks
    // the request unresolved.
    const auto ledger = rig.ledger();
    EXPECT_EQ(rig.last(ledger).state, RequestRecordState::Unresolved);
    // The 40 reported tokens did arrive but are not booked, so the total stays at the baseline.
    // Had the body ended after the same payload and been read to that end, the request would have
    // completed.
    EXPECT_EQ(ledger.cumulative_reported_input_tokens, Rig::small_config().baseline_reported_input_tokens);
}

}  // namespace
