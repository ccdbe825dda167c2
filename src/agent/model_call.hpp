#pragma once
// One model call of a step: the request, its telemetry, and the streamed
// answer consumed against steering and cancellation.

#include <set>
#include <string>
#include <vector>

#include "agent/tool_arguments.hpp"
#include "agent/turn.hpp"
#include "context/context_engine.hpp"
#include "records/context_records.hpp"

namespace agent {

// An answer that ended normally, its tool calls assembled and checked for
// names, in the order their ids first appeared.
struct ModelAnswer {
    std::string invocation_id;
    std::string text;
    std::vector<records::AssistantToolCall> calls;
    std::vector<ParsedArguments> arguments;  // of each call, in the same order
    std::set<std::string> repeated_call_ids;
};

enum class InvocationEnd {
    Answered,   // go on with the answer
    Steered,    // abandoned for a steering instruction: start the step again
    TurnEnded,  // a terminal event has been sent
};

struct InvocationResult {
    InvocationEnd end = InvocationEnd::TurnEnded;
    ModelAnswer answer;
};

// The plan's tools are lent to the request, not copied.
InvocationResult run_model_invocation(Turn& turn, StepPlan plan, context::CompiledContext compiled);

}  // namespace agent
