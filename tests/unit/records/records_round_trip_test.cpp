// Property: every written form of a record reads back as the same record.
// Values are generated from a fixed seed (reported on failure), with strings
// that need escaping, the integer limits, floats of every magnitude and
// nested generic values.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "records/context_records.hpp"
#include "records/provider_config.hpp"
#include "records/session_records.hpp"
#include "support/record_samples.hpp"

namespace {

using namespace records;

// Records generated per call of `check_round_trips`; the requested forms are checked for each of
// them until the first failure.
constexpr int kRounds = 300;
// Changing the seed changes the generated records for the whole file. It is printed with the round
// number, and both are needed to find a failing record again.
constexpr std::uint64_t kSeed = 20240501;

// The records of this folder, built from the shared generator's pieces.
class RecordGen : public test_support::Gen {
public:
    using Gen::Gen;

    // `supported_efforts` is drawn without `maybe` because it has no absent state; the others can
    // be missing. Braced initialisers are evaluated left to right, so the draws happen in member
    // order, and a new member shifts the values drawn after it.
    ModelReasoningCapabilities reasoning() {
        return {
            .mandatory = maybe<bool>([&] { return coin(); }),
            .default_enabled = maybe<bool>([&] { return coin(); }),
            .supported_efforts = texts(),
            .default_effort = maybe<std::string>([&] { return text(); }),
        };
    }

    // Every member is optional here, so each goes through `maybe`. Lists need both the absent and
    // the present form, since the reader treats an absent list and an empty one as different
    // records.
    ModelCapabilityMetadata capabilities() {
        return {
            .model_id = maybe<std::string>([&] { return text(); }),
            .context_window_tokens = maybe<std::uint64_t>([&] { return u64(); }),
            .max_output_tokens = maybe<std::uint32_t>([&] { return u32(); }),
            .supported_reasoning_efforts = maybe<std::vector<NormalizedReasoning>>(
                [&] { return list([&] { return pick<NormalizedReasoning>(); }); }),
            .reasoning = maybe<ModelReasoningCapabilities>([&] { return reasoning(); }),
            .reasoning_options = maybe<std::vector<std::string>>([&] { return texts(); }),
            .resolved_default_reasoning = maybe<std::string>([&] { return text(); }),
            .supported_parameters = maybe<std::vector<std::string>>([&] { return texts(); }),
            .tool_calling = maybe<bool>([&] { return coin(); }),
            .input_modalities = maybe<std::vector<std::string>>([&] { return texts(); }),
            .native_pdf_input = maybe<bool>([&] { return coin(); }),
            .provenance = maybe<CapabilityProvenance>([&] { return pick<CapabilityProvenance>(); }),
        };
    }

    // `model` and `reasoning_effort` are drawn unconditionally because the reader refuses a
    // gateway record without them.
    MoradelGatewayConfig gateway() {
        return {.model = text(),
                .reasoning_effort = pick<NormalizedReasoning>(),
                .capabilities = maybe<ModelCapabilityMetadata>([&] { return capabilities(); })};
    }

    CustomOpenAiConfig custom() {
        return {.base_url = text(),
                .model = text(),
                .reasoning_effort = pick<NormalizedReasoning>(),
                .capabilities = maybe<ModelCapabilityMetadata>([&] { return capabilities(); })};
    }

    // Both provider parts are filled whichever `active_provider` is picked: reading requires
    // `moradel` and `custom` regardless of the active one.
    NonSecretConfig config() {
        return {.active_provider = pick<ProviderKind>(), .moradel = gateway(), .custom = custom()};
    }

    // Hash and size are drawn independently of the content, so they do not describe it. The round
    // trip holds only as long as the record carries them as given and does not recompute them.
    ProjectInstructions instructions() {
        return {.content = text(), .content_hash = text(), .path = text(), .truncated = coin(), .original_size = u64()};
    }

    // `arguments` is arbitrary text here, not a generic value, so it has to travel as an escaped
    // string even when it is not valid JSON.
    AssistantToolCall call() { return {.id = text(), .name = text(), .arguments = text()}; }

    SingleToolObservation observation() {
        return {.call_id = text(),
                .tool_name = text(),
                .content = value(),
                .is_error = coin(),
                .content_hash = maybe<std::string>([&] { return text(); })};
    }

    // The lambda draws anew on each call, so the five counts are independent and `total_tokens` is
    // not the sum of the others.
    DetailedUsage usage() {
        const auto count = [&] { return maybe<std::uint64_t>([&] { return u64(); }); };
        return {.prompt_tokens = count(),
                .completion_tokens = count(),
                .cached_prompt_tokens = count(),
                .reasoning_tokens = count(),
                .total_tokens = count()};
    }

    // Image parts have no JSON form, so generated messages carry none.
    ContextBlock block() {
        // The bound 5 covers cases 0 to 3 plus the default, which builds the tool exchange and
        // also gives the function a return value on each path. A new kind of block needs a higher
        // bound as well as its own case.
        switch (below(5)) {
            case 0: return ContextBlock{ContextBlock::System{text()}};
            case 1: return ContextBlock{ContextBlock::ProjectInstruction{instructions()}};
            case 2: return ContextBlock{ContextBlock::UserMessage{.content = text(), .parts = {}}};
            case 3: return ContextBlock{ContextBlock::AssistantResponse{text()}};
            default:
                // Calls and observations are separate lists with unrelated ids and lengths; the
                // round trip does not depend on them matching.
                return ContextBlock{ContextBlock::ToolExchange{
                    .assistant_calls = list([&] { return call(); }),
                    .observations = list([&] { return observation(); }),
                    .priority = pick<ContextPriority>(),
                }};
        }
    }

    AgentContext context() {
        return {.system_instruction = text(),
                .project_instructions = maybe<ProjectInstructions>([&] { return instructions(); }),
                .blocks = list([&] { return block(); })};
    }

    SessionEvent event() {
        return {.seq_num = u64(),
                .format_version = u32(),
                .event_kind = text(),
                .session_id = text(),
                .turn_id = maybe<std::string>([&] { return text(); }),
                .timestamp = u64(),
                .payload = value()};
    }

    // The two times are unrelated draws, so `updated_at` may lie before `created_at`; the record
    // has to carry them either way.
    SessionMetadata metadata() {
        return {.format_version = u32(),
                .session_id = text(),
                .title = text(),
                .created_at = u64(),
                .updated_at = u64(),
                .status = pick<SessionStatus>(),
                .max_context_tokens = maybe<std::uint64_t>([&] { return u64(); })};
    }

    // Finite ratios only: a non-finite one is written as null on purpose and
    // cannot come back.
    TurnMetrics metrics() {
        return {.model_calls = u32(),
                .agent_steps = u32(),
                .tool_calls_requested = u32(),
                .tool_calls_executed = u32(),
                .tool_errors = u32(),
                .read_only_calls = u32(),
                .mutating_calls = u32(),
                .repeated_identical_tool_calls = u32(),
                .elapsed_ms = u64(),
                .total_turn_duration_ms = u64(),
                .time_to_first_provider_event_ms = maybe<std::uint64_t>([&] { return u64(); }),
                .time_to_first_text_ms = maybe<std::uint64_t>([&] { return u64(); }),
                .cumulative_provider_wait_ms = u64(),
                .context_compile_duration_ms = u64(),
                .context_compaction = value(),
                .cumulative_tool_duration_ms = u64(),
                .approval_wait_duration_ms = u64(),
                .tool_scheduling_duration_ms = u64(),
                .full_estimated_tokens = u64(),
                .compiled_estimated_tokens = u64(),
                .context_reduction_ratio = maybe<double>([&] { return f64(); }),
                .cumulative_usage = usage(),
                .cache_hit_token_ratio = maybe<double>([&] { return f64(); }),
                .tool_error_ratio = maybe<double>([&] { return f64(); })};
    }

};

// The written forms a record is read back from.
enum Form : unsigned {
    // Powers of two, so that forms combine with `|` and are tested with `&`: `kValue |
    // kCompactValue` is 3. The fixed unsigned type lets the combined result serve directly as the
    // `Forms` template argument.
    kValue = 1,           // to_value, then the value reader
    kCompactValue = 2,    // compact text, parsed to a generic value, then the value reader
    kCompactText = 4,     // compact text, read straight from the text
    kPrettyText = 8,      // pretty text, read straight from the text
};

// Checks one result. A failed `ASSERT_TRUE` leaves only this function and not the caller, which is
// why `check_round_trips` asks for failures itself at the end of a round.
template <class T>
void expect_back(const std::expected<T, json::Error>& back, const T& original, std::string_view form) {
    ASSERT_TRUE(back) << form << ": " << back.error().to_string() << "\n" << json::write_compact(json::to_value(original));
    EXPECT_TRUE(*back == original) << form << ":\n  wrote " << json::write_compact(json::to_value(original))
                                   << "\n  read  " << json::write_compact(json::to_value(*back));
}

// Forms is a compile-time set: the text roads exist only for records that
// are read straight from text.
template <class T, unsigned Forms, class Make>
void check_round_trips(Make&& make) {
    // One generator serves all rounds of a call, so a record depends on the draws made before it:
    // reproducing round 7 means replaying rounds 0 to 6 first. Each call starts again from the
    // same seed.
    RecordGen gen(kSeed);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("seed " + std::to_string(kSeed) + ", round " + std::to_string(round));
        const T original = make(gen);
        // `if constexpr` is needed, not just faster: a branch that is switched off is not
        // instantiated for `T`, so a record without a text reader still compiles.
        if constexpr ((Forms & kValue) != 0) {
            expect_back(json::read<T>(json::to_value(original)), original, "value");
        }
        if constexpr ((Forms & kCompactValue) != 0) {
            // Kept in a variable because the failure message below prints the very text that was
            // parsed.
            const std::string compact = json::write_compact(original);
            auto parsed = json::parse_value(compact);
            ASSERT_TRUE(parsed) << parsed.error().to_string() << "\n" << compact;
            // The parsed value is handed over by move and must not be used after this line.
            expect_back(json::read<T>(std::move(*parsed)), original, "compact text via value");
        }
        if constexpr ((Forms & kCompactText) != 0) {
            expect_back(json::parse<T>(json::write_compact(original)), original, "compact text");
        }
        if constexpr ((Forms & kPrettyText) != 0) {
            expect_back(json::parse<T>(json::write_pretty(original)), original, "pretty text");
        }
        // `HasFailure` covers the whole running test, not just this call. After a failure in one
        // record type, a later call in the same test still runs its round 0 and then returns here.
        if (::testing::Test::HasFailure()) return;  // one reported counterexample is enough
    }
}

// The two capability records also take the direct text road; the three configuration records are
// checked through the generic value only.
TEST(RecordsRoundTrip, ProviderConfiguration) {
    check_round_trips<ModelReasoningCapabilities, kValue | kCompactValue | kCompactText>(
        [](RecordGen& g) { return g.reasoning(); });
    check_round_trips<ModelCapabilityMetadata, kValue | kCompactValue | kCompactText>(
        [](RecordGen& g) { return g.capabilities(); });
    check_round_trips<MoradelGatewayConfig, kValue>([](RecordGen& g) { return g.gateway(); });
    check_round_trips<CustomOpenAiConfig, kValue>([](RecordGen& g) { return g.custom(); });
    check_round_trips<NonSecretConfig, kValue>([](RecordGen& g) { return g.config(); });
}

TEST(RecordsRoundTrip, ContextAndUsage) {
    check_round_trips<ProjectInstructions, kValue | kCompactValue>([](RecordGen& g) { return g.instructions(); });
    check_round_trips<AssistantToolCall, kValue | kCompactValue>([](RecordGen& g) { return g.call(); });
    check_round_trips<SingleToolObservation, kValue | kCompactValue>([](RecordGen& g) { return g.observation(); });
    check_round_trips<DetailedUsage, kValue | kCompactValue>([](RecordGen& g) { return g.usage(); });
    check_round_trips<ContextBlock, kValue | kCompactValue>([](RecordGen& g) { return g.block(); });
    // A bare list of blocks is checked as a type of its own, without a surrounding record.
    check_round_trips<std::vector<ContextBlock>, kValue | kCompactValue>(
        [](RecordGen& g) { return g.list([&] { return g.block(); }); });
    // Only ever written; read back here just to see that nothing is lost.
    check_round_trips<AgentContext, kCompactValue>([](RecordGen& g) { return g.context(); });
}

TEST(RecordsRoundTrip, SessionAndMetrics) {
    // The forms match how these records are written in the session tests: an event as one compact
    // line, the metadata as a pretty file.
    check_round_trips<SessionEvent, kValue | kCompactText>([](RecordGen& g) { return g.event(); });
    check_round_trips<SessionMetadata, kValue | kPrettyText>([](RecordGen& g) { return g.metadata(); });
    // Never read by the system; the value reader checks that the value form
    // carries every member.
    check_round_trips<TurnMetrics, kValue>([](RecordGen& g) { return g.metrics(); });
}

}  // namespace
