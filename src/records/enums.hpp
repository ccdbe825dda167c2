#pragma once
// The unit-only enumerations shared by the protocol, the notifications and
// the stored files, each with its one JSON name per variant.
//
// Variants are declared in the order of their names: a refused name lists
// the accepted ones in that order, and the first variant is value 0. A C++
// variant name is the CamelCase form of its JSON name; renaming one is free,
// but a JSON name never changes, since journals and files already written
// must keep reading.

#include <array>
#include <cstdint>

#include "json/enum.hpp"

namespace records {

// ---------------------------------------------------------------- read and written

enum class AccessMode : std::uint8_t { AskForApproval, AllowAllActions };

enum class ContinuationReason : std::uint8_t {
    RetryAfterFailure,
    RetryAfterTimeout,
    ContinueAfterCancel,
    ContinueAfterFailure,
    ContinueAfterStepLimit,
};

enum class SkillActivationPolicy : std::uint8_t { Auto, ManualOnly, Disabled };

enum class AttachmentProcessingMode : std::uint8_t { Auto, NativeOnly, LocalExtraction };

// The provider chosen for one turn; ProviderKind below is the stored
// configuration's. They share their names but are kept apart so that a turn
// setting cannot be stored as configuration by mistake.
enum class TurnProviderKind : std::uint8_t { MoradelGateway, CustomOpenAiCompatible };

// What a turn asks for; NormalizedReasoning is what a model is known to
// support. Same names, separate types for the same reason as above.
enum class ReasoningSelection : std::uint8_t { Auto, Enabled, None, Minimal, Low, Medium, High, Max, XHigh };

enum class TaskMode : std::uint8_t { Agent, Plan };

enum class SkillManagementScope : std::uint8_t { Global, Workspace };

// Older skill files say "user_approved" for what is now "trusted"; it is
// still read, and the next write of the record replaces it.
enum class SkillTrust : std::uint8_t { NeedsReview, Trusted, Revoked, BuiltIn };

enum class SessionStatus : std::uint8_t { Active, Idle, Interrupted };

enum class RequestRecordState : std::uint8_t { InFlight, Completed, Unresolved, DefiniteLocalRejection };

// Written capitalised, unlike every other unit-only enumeration.
enum class ContextPriority : std::uint8_t { Low, Normal, High, Pinned };

enum class NormalizedReasoning : std::uint8_t { Auto, Enabled, None, Minimal, Low, Medium, High, Max, XHigh };

enum class CapabilityProvenance : std::uint8_t { UserConfigured, ProviderDocumented, ProviderReported };

enum class ProviderKind : std::uint8_t { MoradelGateway, CustomOpenAiCompatible };

// ---------------------------------------------------------------- written only
// Nothing reads these back; they still get a schema because the writer
// takes its names from there.

enum class MessageRole : std::uint8_t { System, User, Assistant, Tool };

enum class SkillCatalogStatus : std::uint8_t { Active, Overridden };

// Whether every process a tool started is known to be gone.
enum class ProcessCleanupState : std::uint8_t { Verified, Incomplete, Unknown };

enum class ProcessEndCause : std::uint8_t { Completed, Cancelled, Timeout, Failed };

}  // namespace records

namespace records::detail {

// ReasoningSelection and NormalizedReasoning, and TurnProviderKind and
// ProviderKind, are separate types with the same names: one table each pair.
template <class E>
constexpr std::array<json::EnumName<E>, 9> reasoning_names() {
    return {{
        {"auto", E::Auto},
        {"enabled", E::Enabled},
        {"none", E::None},
        {"minimal", E::Minimal},
        {"low", E::Low},
        {"medium", E::Medium},
        {"high", E::High},
        {"max", E::Max},
        {"xhigh", E::XHigh},
    }};
}

template <class E>
constexpr std::array<json::EnumName<E>, 2> provider_kind_names() {
    return {{
        {"moradel_gateway", E::MoradelGateway},
        {"custom_openai_compatible", E::CustomOpenAiCompatible},
    }};
}

}  // namespace records::detail

template <>
struct json::EnumSchema<records::AccessMode> {
    using E = records::AccessMode;
    static constexpr std::array<json::EnumName<E>, 2> names{{
        {"ask_for_approval", E::AskForApproval},
        {"allow_all_actions", E::AllowAllActions},
    }};
};

template <>
struct json::EnumSchema<records::ContinuationReason> {
    using E = records::ContinuationReason;
    static constexpr std::array<json::EnumName<E>, 5> names{{
        {"retry_after_failure", E::RetryAfterFailure},
        {"retry_after_timeout", E::RetryAfterTimeout},
        {"continue_after_cancel", E::ContinueAfterCancel},
        {"continue_after_failure", E::ContinueAfterFailure},
        {"continue_after_step_limit", E::ContinueAfterStepLimit},
    }};
};

template <>
struct json::EnumSchema<records::SkillActivationPolicy> {
    using E = records::SkillActivationPolicy;
    static constexpr std::array<json::EnumName<E>, 3> names{{
        {"auto", E::Auto},
        {"manual_only", E::ManualOnly},
        {"disabled", E::Disabled},
    }};
};

template <>
struct json::EnumSchema<records::AttachmentProcessingMode> {
    using E = records::AttachmentProcessingMode;
    static constexpr std::array<json::EnumName<E>, 3> names{{
        {"auto", E::Auto},
        {"native_only", E::NativeOnly},
        {"local_extraction", E::LocalExtraction},
    }};
};

template <>
struct json::EnumSchema<records::TurnProviderKind> {
    static constexpr auto names = records::detail::provider_kind_names<records::TurnProviderKind>();
};

template <>
struct json::EnumSchema<records::ReasoningSelection> {
    static constexpr auto names = records::detail::reasoning_names<records::ReasoningSelection>();
};

template <>
struct json::EnumSchema<records::TaskMode> {
    using E = records::TaskMode;
    static constexpr std::array<json::EnumName<E>, 2> names{{
        {"agent", E::Agent},
        {"plan", E::Plan},
    }};
};

template <>
struct json::EnumSchema<records::SkillManagementScope> {
    using E = records::SkillManagementScope;
    static constexpr std::array<json::EnumName<E>, 2> names{{
        {"global", E::Global},
        {"workspace", E::Workspace},
    }};
};

// "user_approved" sits third, after the name it reads as, because a refusal
// lists the accepted names in this order.
template <>
struct json::EnumSchema<records::SkillTrust> {
    using E = records::SkillTrust;
    static constexpr std::array<json::EnumName<E>, 5> names{{
        {"needs_review", E::NeedsReview},
        {"trusted", E::Trusted},
        {"user_approved", E::Trusted, true},
        {"revoked", E::Revoked},
        {"built_in", E::BuiltIn},
    }};
};

template <>
struct json::EnumSchema<records::SessionStatus> {
    using E = records::SessionStatus;
    static constexpr std::array<json::EnumName<E>, 3> names{{
        {"active", E::Active},
        {"idle", E::Idle},
        {"interrupted", E::Interrupted},
    }};
};

template <>
struct json::EnumSchema<records::RequestRecordState> {
    using E = records::RequestRecordState;
    static constexpr std::array<json::EnumName<E>, 4> names{{
        {"in_flight", E::InFlight},
        {"completed", E::Completed},
        {"unresolved", E::Unresolved},
        {"definite_local_rejection", E::DefiniteLocalRejection},
    }};
};

template <>
struct json::EnumSchema<records::ContextPriority> {
    using E = records::ContextPriority;
    static constexpr std::array<json::EnumName<E>, 4> names{{
        {"Low", E::Low},
        {"Normal", E::Normal},
        {"High", E::High},
        {"Pinned", E::Pinned},
    }};
};

template <>
struct json::EnumSchema<records::NormalizedReasoning> {
    static constexpr auto names = records::detail::reasoning_names<records::NormalizedReasoning>();
};

template <>
struct json::EnumSchema<records::CapabilityProvenance> {
    using E = records::CapabilityProvenance;
    static constexpr std::array<json::EnumName<E>, 3> names{{
        {"user_configured", E::UserConfigured},
        {"provider_documented", E::ProviderDocumented},
        {"provider_reported", E::ProviderReported},
    }};
};

template <>
struct json::EnumSchema<records::ProviderKind> {
    static constexpr auto names = records::detail::provider_kind_names<records::ProviderKind>();
};

template <>
struct json::EnumSchema<records::MessageRole> {
    using E = records::MessageRole;
    static constexpr std::array<json::EnumName<E>, 4> names{{
        {"system", E::System},
        {"user", E::User},
        {"assistant", E::Assistant},
        {"tool", E::Tool},
    }};
};

template <>
struct json::EnumSchema<records::SkillCatalogStatus> {
    using E = records::SkillCatalogStatus;
    static constexpr std::array<json::EnumName<E>, 2> names{{
        {"active", E::Active},
        {"overridden", E::Overridden},
    }};
};

template <>
struct json::EnumSchema<records::ProcessCleanupState> {
    using E = records::ProcessCleanupState;
    static constexpr std::array<json::EnumName<E>, 3> names{{
        {"verified", E::Verified},
        {"incomplete", E::Incomplete},
        {"unknown", E::Unknown},
    }};
};

template <>
struct json::EnumSchema<records::ProcessEndCause> {
    using E = records::ProcessEndCause;
    static constexpr std::array<json::EnumName<E>, 4> names{{
        {"completed", E::Completed},
        {"cancelled", E::Cancelled},
        {"timeout", E::Timeout},
        {"failed", E::Failed},
    }};
};
