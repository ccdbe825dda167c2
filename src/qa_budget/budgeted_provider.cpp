/*
 * Puts a budget around another provider's streamed call: admission first, then the inner call,
 * then a settlement carrying the last usage seen. stream_chat takes the reservation before it
 * calls the inner provider, so a failed call, an exception or an abandoned stream still leads to a
 * settlement attempt. Once the stream opens, the reservation moves into QaUsageStream and lives as
 * long as the reader keeps that stream or until it settles.
 */
#include "qa_budget/budgeted_provider.hpp"

#include <algorithm>
#include <variant>

namespace qa_budget {

namespace {

using providers::ProviderError;
using providers::ProviderErrorKind;
namespace ev = providers::stream_event;

// The stream of an admitted request: every item passes through unchanged;
// the last usage report is kept, and the first end marker, error or end of
// the stream settles the record with it.
class QaUsageStream final : public providers::ProviderItemSource {
public:
    QaUsageStream(providers::ProviderEventStream inner, QaReservation reservation)
        : inner_(std::move(inner)), reservation_(std::move(reservation)) {}

    std::optional<providers::StreamItem> next() override {
        std::optional<providers::StreamItem> item = inner_.next();
        // The stream ended without an end marker; when one came earlier the record is already
        // settled and this does nothing.
        if (!item) {
            settle();
            return item;
        }
        if (!item->has_value()) {
            settle();
        } else if (const auto* usage = std::get_if<ev::Usage>(&**item)) {
            // Usage reports of 100 and then 120 tokens followed by Done settle with 120. A report
            // after the settlement no longer reaches the record.
            kept_usage_ = usage->usage;  // the latest report stands; reports are not summed
        } else if (std::holds_alternative<ev::Done>(**item)) {
            settle();
        }
        return item;
    }

    [[nodiscard]] bool ready() const override { return inner_.ready(); }

private:
    // Once per request; a failed settlement is tried once more as the
    // reservation is dropped.
    void settle() {
        if (!reservation_) return;
        reservation_->settle(kept_usage_, true);
        // If the settlement failed, the reservation is still armed and its destructor makes the
        // second try, this time without usage. The empty optional then turns later calls away.
        reservation_.reset();
    }

    providers::ProviderEventStream inner_;
    std::optional<records::DetailedUsage> kept_usage_;
    std::optional<QaReservation> reservation_;
};

}  // namespace

QaReservation::~QaReservation() {
    // A moved-from reservation is disarmed and has no budget, so just the last holder settles. The
    // result is dropped because a destructor has no one to tell.
    if (armed_ && budget_) (void)budget_->settle_request(admission_, std::nullopt, true);
}

void QaReservation::settle(const std::optional<records::DetailedUsage>& usage, bool reached) {
    if (budget_->settle_request(admission_, usage, reached)) armed_ = false;
}

bool max_tokens_route_verified(const providers::ModelProvider& provider, std::string_view requested_model) {
    const auto capabilities = provider.model_capabilities();
    if (!capabilities || !capabilities->model_id || !capabilities->supported_parameters) return false;
    // The record may describe another model than the one asked for, so it is compared with the id
    // the provider will really use.
    if (*capabilities->model_id != provider.effective_model_id(requested_model)) return false;
    if (capabilities->provenance != records::CapabilityProvenance::ProviderReported) return false;
    const auto& parameters = *capabilities->supported_parameters;
    return std::find(parameters.begin(), parameters.end(), "max_tokens") != parameters.end();
}

bool provider_error_may_have_reached(const ProviderError& error) {
    switch (error.kind) {
        case ProviderErrorKind::Configuration:
        case ProviderErrorKind::BudgetExceeded:
        case ProviderErrorKind::UnsupportedCapability: return false;
        // An error kind added later counts as having reached the provider until it is listed
        // above, so doubt falls on the side of possible cost.
        default: return true;
    }
}

std::expected<providers::ProviderEventStream, ProviderError> QaBudgetedProvider::stream_chat(
    providers::ProviderRequest request, std::stop_token stop) const {
    const bool verified = max_tokens_route_verified(*inner_, request.model);
    // Must come before the request is moved into the inner call.
    auto admitted = budget_->admit_request(request, verified);
    if (!admitted) return std::unexpected(ProviderError::budget_exceeded(admitted.error().to_string()));
    // Admitted without a claim: there is nothing to settle, so the inner stream is returned
    // unwrapped.
    if (!*admitted) return inner_->stream_chat(std::move(request), std::move(stop));

    QaReservation reservation(budget_, std::move(**admitted));
    auto stream = inner_->stream_chat(std::move(request), std::move(stop));
    if (!stream) {
        // A Configuration error settles as not reached, a network error as possibly reached.
        reservation.settle(std::nullopt, provider_error_may_have_reached(stream.error()));
        return std::unexpected(std::move(stream.error()));
    }
    // The move disarms the local reservation, so leaving this function does not settle a request
    // whose stream is still to be read.
    return providers::ProviderEventStream(std::make_unique<QaUsageStream>(std::move(*stream), std::move(reservation)));
}

std::shared_ptr<providers::ModelProvider> wrap_with_qa_budget(std::shared_ptr<providers::ModelProvider> provider,
                                                              const std::shared_ptr<QaBudget>& budget) {
    if (!budget) return provider;
    return std::make_shared<QaBudgetedProvider>(std::move(provider), budget);
}

}  // namespace qa_budget
