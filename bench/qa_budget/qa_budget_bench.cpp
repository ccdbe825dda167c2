// What the QA budget adds to one model request: the same request through a
// provider that answers at once (usage, then the end marker), bare and under
// the budget. Under an active scope each request pays for its admission and
// its settlement, each a durable ledger write (temporary file, fsync,
// rename, folder fsync); without a scope, for taking the owner lock and
// reading the ledger. The ledger lives in a folder on the same file system
// as TMPDIR.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "providers/model_provider.hpp"
#include "qa_budget/budgeted_provider.hpp"
#include "qa_budget/ledger_file.hpp"

namespace {

namespace fs = std::filesystem;
namespace ev = providers::stream_event;

class ImmediateItems final : public providers::ProviderItemSource {
public:
    std::optional<providers::StreamItem> next() override {
        switch (step_++) {
            case 0: {
                records::DetailedUsage usage;
                usage.prompt_tokens = 1200;
                usage.completion_tokens = 80;
                return providers::StreamItem(ev::Usage{usage});
            }
            case 1: return providers::StreamItem(ev::Done{});
            default: return std::nullopt;
        }
    }

private:
    int step_ = 0;
};

// Answers every request at once, without any transport.
class InstantProvider final : public providers::ModelProvider {
public:
    std::string_view kind_name() const override { return "instant"; }
    std::string effective_model_id(std::string_view requested) const override {
        return requested.empty() ? "m1" : std::string(requested);
    }
    std::optional<records::ModelCapabilityMetadata> model_capabilities() const override {
        records::ModelCapabilityMetadata caps;
        caps.model_id = "m1";
        caps.provenance = records::CapabilityProvenance::ProviderReported;
        caps.supported_parameters = std::vector<std::string>{"max_tokens"};
        return caps;
    }
    json::Value reasoning_request_fields(records::NormalizedReasoning) const override { return json::Value(); }
    std::expected<providers::ProviderEventStream, providers::ProviderError> stream_chat(
        providers::ProviderRequest, std::stop_token) const override {
        return providers::ProviderEventStream(std::make_unique<ImmediateItems>());
    }
};

providers::ProviderRequest request() {
    providers::ProviderRequest r;
    providers::ProviderMessage system;
    system.role = records::MessageRole::System;
    system.content = std::string(4000, 's');
    providers::ProviderMessage user;
    user.content = "Summarise the changes in the working tree.";
    r.messages = {system, user};
    return r;
}

void one_request(const providers::ModelProvider& provider, const providers::ProviderRequest& r) {
    auto stream = provider.stream_chat(r);
    if (!stream) std::abort();
    while (auto item = stream->next()) benchmark::DoNotOptimize(item);
}

class Folder {
public:
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "vez-qa-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~Folder() { fs::remove_all(path_); }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    [[nodiscard]] const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

qa_budget::QaBudgetConfig config() {
    return {.max_requests = 128,
            .max_output_tokens_per_request = 4096,
            .max_estimated_input_tokens_per_request = 100'000,
            .max_reported_input_tokens = 4'500'000,
            .baseline_reported_input_tokens = 3'731'068,
            .baseline_cached_input_tokens = 2'687'533,
            .baseline_output_tokens = 195'161,
            .prior_unresolved_requests = 0};
}

void BM_RequestWithoutBudget(benchmark::State& state) {
    const InstantProvider provider;
    const auto r = request();
    for (auto _ : state) one_request(provider, r);
}
BENCHMARK(BM_RequestWithoutBudget);

void BM_RequestBudgetWithoutScope(benchmark::State& state) {
    Folder folder;
    auto provider = qa_budget::wrap_with_qa_budget(std::make_shared<InstantProvider>(),
                                                   qa_budget::QaBudget::open(folder.path()));
    const auto r = request();
    for (auto _ : state) one_request(*provider, r);
}
BENCHMARK(BM_RequestBudgetWithoutScope)->Unit(benchmark::kMicrosecond);

// The same with a long QA history: 300 finished scopes of 128 requests each
// (38,400 records, about 6.5 MB), which the ledger keeps for good. Each
// request still takes the owner lock and looks at the ledger file.
void BM_RequestBudgetWithoutScopeLongHistory(benchmark::State& state) {
    Folder folder;
    qa_budget::QaLedgerState ledger;
    for (int s = 0; s < 300; ++s) {
        qa_budget::ScopeLedger scope;
        scope.config = config();
        for (int r = 0; r < 128; ++r) {
            records::RequestRecord record;
            record.request_id = "qa-" + std::to_string(s * 128 + r) + "-1765800000000000000";
            record.estimated_input_tokens = 1200;
            record.state = records::RequestRecordState::Completed;
            record.reported_input_tokens = 1200;
            record.cached_input_tokens = 0;
            record.output_tokens = 80;
            scope.requests.push_back(std::move(record));
        }
        ledger.scopes.emplace("scope-" + std::to_string(s), std::move(scope));
    }
    if (!qa_budget::write_ledger(folder.path() / qa_budget::kLedgerFileName, ledger)) std::abort();
    // Written long ago, as such a history would be.
    const fs::path file = folder.path() / qa_budget::kLedgerFileName;
    fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(1));
    auto provider = qa_budget::wrap_with_qa_budget(std::make_shared<InstantProvider>(),
                                                   qa_budget::QaBudget::open(folder.path()));
    const auto r = request();
    for (auto _ : state) one_request(*provider, r);
}
BENCHMARK(BM_RequestBudgetWithoutScopeLongHistory)->Unit(benchmark::kMicrosecond);

// A scope admits at most 128 requests, so a fresh ledger is set up (outside
// the timing) every 100; the ledger holds up to 100 records meanwhile.
void BM_RequestUnderActiveScope(benchmark::State& state) {
    std::unique_ptr<Folder> folder;
    std::shared_ptr<providers::ModelProvider> provider;
    const auto r = request();
    int used = 100;
    for (auto _ : state) {
        if (used == 100) {
            state.PauseTiming();
            provider.reset();
            folder = std::make_unique<Folder>();
            auto budget = qa_budget::QaBudget::open(folder->path());
            if (!budget->enable_scope("bench", config(), true)) std::abort();
            provider = qa_budget::wrap_with_qa_budget(std::make_shared<InstantProvider>(), budget);
            used = 0;
            state.ResumeTiming();
        }
        one_request(*provider, r);
        ++used;
    }
}
BENCHMARK(BM_RequestUnderActiveScope)->Unit(benchmark::kMicrosecond);

}  // namespace
