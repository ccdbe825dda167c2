#pragma once
// The provider every turn and compaction uses while the runtime has a QA
// budget: each model request under the active scope is admitted against the
// scope's limits, recorded "in_flight" on disk before it is sent, capped in
// output, and settled from the usage the provider reports. Without an
// active scope requests pass through unchanged.
//
//   auto provider = qa_budget::wrap_with_qa_budget(init_turn_provider(...), state.qa_budget);
//
// Every refusal reaches the caller as ProviderError::BudgetExceeded.

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "providers/model_provider.hpp"
#include "qa_budget/qa_budget.hpp"

namespace qa_budget {

// The open claim of one admitted request. Dropped while still armed, it
// settles its record as having possibly reached the provider without usage:
// an abandoned request (a cancelled turn, a stream dropped midway) ends
// "unresolved", never silently free.
class QaReservation {
public:
    QaReservation(std::shared_ptr<QaBudget> budget, QaAdmission admission)
        : budget_(std::move(budget)), admission_(std::move(admission)) {}
    QaReservation(QaReservation&& other) noexcept
        : budget_(std::move(other.budget_)), admission_(std::move(other.admission_)), armed_(other.armed_) {
        other.armed_ = false;
    }
    QaReservation& operator=(QaReservation&&) = delete;
    QaReservation(const QaReservation&) = delete;
    QaReservation& operator=(const QaReservation&) = delete;
    ~QaReservation();

    // Settles the record; disarms the reservation when that succeeded.
    void settle(const std::optional<records::DetailedUsage>& usage, bool reached);

    [[nodiscard]] const QaAdmission& admission() const { return admission_; }

private:
    std::shared_ptr<QaBudget> budget_;
    QaAdmission admission_;
    bool armed_ = true;
};

class QaBudgetedProvider final : public providers::ModelProvider {
public:
    QaBudgetedProvider(std::shared_ptr<const providers::ModelProvider> inner, std::shared_ptr<QaBudget> budget)
        : inner_(std::move(inner)), budget_(std::move(budget)) {}

    [[nodiscard]] std::string_view kind_name() const override { return inner_->kind_name(); }
    [[nodiscard]] std::string effective_model_id(std::string_view requested) const override {
        return inner_->effective_model_id(requested);
    }
    [[nodiscard]] std::optional<records::ModelCapabilityMetadata> model_capabilities() const override {
        return inner_->model_capabilities();
    }
    [[nodiscard]] json::Value reasoning_request_fields(records::NormalizedReasoning reasoning) const override {
        return inner_->reasoning_request_fields(reasoning);
    }
    // Admission, then the inner provider's call; the stream of an admitted
    // request settles its record when the response ends.
    [[nodiscard]] std::expected<providers::ProviderEventStream, providers::ProviderError> stream_chat(
        providers::ProviderRequest request, std::stop_token stop = {}) const override;

private:
    std::shared_ptr<const providers::ModelProvider> inner_;
    std::shared_ptr<QaBudget> budget_;
};

// True when the provider's own capability record, as the provider reported
// it, names the model the request goes to and lists "max_tokens": only then
// is the forced output cap known to be honoured.
bool max_tokens_route_verified(const providers::ModelProvider& provider, std::string_view requested_model);

// Whether a failed provider call may have reached the provider (and so may
// have consumed anything).
bool provider_error_may_have_reached(const providers::ProviderError& error);

// The provider itself when there is no budget, else the provider under it.
std::shared_ptr<providers::ModelProvider> wrap_with_qa_budget(std::shared_ptr<providers::ModelProvider> provider,
                                                              const std::shared_ptr<QaBudget>& budget);

}  // namespace qa_budget
