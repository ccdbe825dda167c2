/*
 * Prepares a turn before its first step and keeps its request current afterwards. Setup resets the
 * per-turn fields, picks the tool registry and builds the context in a fixed order: system prompt
 * and root instructions, notices, skill catalog, user input, with the TurnStarted event last. The
 * later functions work on the same Turn and rely on setup having succeeded. They share its context
 * blocks, its active skills and the map from instruction path to content hash, which decides
 * whether a file found again is loaded again.
 */
#include "agent/turn_setup.hpp"

#include <utility>
#include <variant>
#include <vector>

#include "agent/runtime_tools.hpp"
#include "agent/skill_hook.hpp"
#include "agent/tool_call_paths.hpp"
#include "context/context_model.hpp"
#include "context/project_instructions.hpp"
#include "platform/try.hpp"
#include "records/system_prompt.hpp"
#include "skills/activation.hpp"

namespace agent {

namespace {

// A checkpoint holds the whole context of the turn that wrote it, and so
// the blocks that turn added for itself: its skill catalog, the guidance of
// the skills active in it, the AGENTS.md files of the folders it touched.
// Every turn adds its own (a folder's AGENTS.md once it touches the folder),
// so those restored from an earlier turn would only repeat the catalog, tell
// this turn of skills it has not activated, and give it AGENTS.md texts read
// before, which the file may no longer hold.
void drop_carried_turn_blocks(std::vector<records::ContextBlock>& blocks) {
    // The root AGENTS.md is not touched here, because it sits in the context's
    // project_instructions field and not in a block. Of the user messages, those recognised as a
    // catalog or as skill guidance go; the rest keep their order.
    std::erase_if(blocks, [](const records::ContextBlock& block) {
        if (std::holds_alternative<records::ContextBlock::ProjectInstruction>(block.kind)) return true;
        const auto* message = std::get_if<records::ContextBlock::UserMessage>(&block.kind);
        return message != nullptr &&
               (is_skill_catalog_message(message->content) || skills::is_active_skill_block(message->content));
    });
}

}  // namespace

bool set_up_turn(Turn& turn) {
    turn.started = Clock::now();
    turn.limits = turn.config.limits.value_or(RuntimeLimits{});
    turn.budget = turn.config.budget.value_or(context::ContextBudget{});
    turn.state = TurnState::Created;
    turn.metrics = records::TurnMetrics{};
    turn.summary_budget = context::TurnSummaryBudget{};
    turn.block_measures = context::BlockMeasures{};

    turn.process_output = std::make_shared<platform::Channel<protocol::ToolCallStatePayload>>();
    turn.context_template = tools::ToolInvocationContext{
        .turn_id = turn.config.turn_id,
        .call_id = {},
        .cancellation = tools::ToolCancellation(turn.cancellation),
        .process_output = platform::Sender<protocol::ToolCallStatePayload>(turn.process_output),
        .launch_journal = turn.launch_journal,
        .mutation_journal = turn.mutation_journal,
    };

    if (turn.workspace.is_open) {
        turn.registry = turn.runtime.registry;
    } else {
        // The empty allowlist is applied to a copy, so the runtime's own registry keeps its tools
        // while this turn gets one without any.
        auto closed = tools::ToolRegistry(*turn.runtime.registry).with_allowlist({});
        turn.registry = std::make_shared<const tools::ToolRegistry>(std::move(closed));
    }

    std::optional<records::ProjectInstructions> root;
    if (turn.workspace.is_open) {
        auto loaded = context::load_project_instructions(turn.workspace, context::kProjectInstructionsFileName,
                                                         turn.budget.max_project_instructions_bytes);
        if (!loaded) {
            turn.end_failed(loaded.error().to_string(), std::nullopt, /*move_state=*/false);
            return false;
        }
        root = std::move(*loaded);
        // With the hash noted here, load_call_instructions skips the root file until its text
        // changes.
        if (root) turn.loaded_project_instructions.insert_or_assign(root->path, root->content_hash);
    }

    turn.context = build_system_prompt(std::move(turn.carried_context), root);
    // A carried context comes back from build_system_prompt with the root text it was stored with,
    // so the field is overwritten here, and emptied if there is no root file now.
    turn.context.project_instructions = root;
    // This has to run before the catalog is pushed, or it would erase this turn's own catalog as
    // well.
    drop_carried_turn_blocks(turn.context.blocks);
    if (!turn.workspace.is_open) context::push_system_instruction(turn.context, std::string(kNoWorkspaceNotice));
    if (turn.config.plan_mode) context::push_system_instruction(turn.context, std::string(kPlanModeNotice));

    turn.skills = discover_turn_skills(turn.workspace,
                                       turn.selection.policy.value_or(records::SkillActivationPolicy::Auto));
    if (auto catalog = skill_catalog_message(turn.skills)) context::push_user_message(turn.context, std::move(*catalog));

    for (const auto& message : turn.config.input_messages) {
        if (message.role != records::MessageRole::User) continue;
        context::push_user_message_with_parts(turn.context, message.content, message.parts);
    }

    // An empty id means that the configuration named no model; resolve_step_model hands it to the
    // provider as it is.
    turn.model_id = turn.config.model_id.value_or(std::string());
    turn.reasoning = turn.config.reasoning.value_or(records::ReasoningSelection::Auto);
    turn.emit(event::TurnStarted{turn.config.turn_id});
    return true;
}

records::AgentContext build_system_prompt(std::optional<records::AgentContext> carried,
                                          const std::optional<records::ProjectInstructions>& root_instructions) {
    if (carried) return std::move(*carried);
    return records::AgentContext{
        .system_instruction = std::string(records::kSystemPrompt),
        .project_instructions = root_instructions,
        .blocks = {},
    };
}

void refresh_active_skill_guidance(Turn& turn) {
    for (const auto& [name, active] : turn.skills.active) {
        // The whole rendered text is compared, so guidance that renders differently from before
        // counts as missing and is added after the older block.
        const std::string guidance = skills::render_active_skill_block(active);
        bool present = false;
        for (const auto& block : turn.context.blocks) {
            const auto* message = std::get_if<records::ContextBlock::UserMessage>(&block.kind);
            if (message != nullptr && message->content == guidance) {
                present = true;
                break;
            }
        }
        if (!present) context::push_user_message(turn.context, guidance);
    }
}

std::expected<StepPlan, std::string> resolve_step_model(const Turn& turn) {
    const auto& provider = *turn.runtime.provider;
    StepPlan plan;
    plan.effective_model = provider.effective_model_id(turn.model_id);
    plan.capabilities = provider.model_capabilities();
    // Both resolvers take the effective model and the capabilities, so those two are filled in
    // first.
    plan.reasoning = VEZ_TRY(
        provider.kind_name() == "moradel_gateway"
            ? providers::resolve_gateway_reasoning_selection(plan.effective_model, turn.reasoning, plan.capabilities)
            : providers::resolve_reasoning_selection(plan.effective_model, turn.reasoning, plan.capabilities));
    return plan;
}

// The reference points into turn.offered_tools and holds only until a later call rebuilds the
// list. That happens when the registry's list or one of the three runtime flags differs from the
// kept one, for example when skill_active goes from false to true. Plan mode is not compared, so
// it must stay fixed during the turn.
const providers::WrittenTools& offered_tool_definitions(Turn& turn) {
    std::shared_ptr<const tools::ToolDefinitions> registered = turn.registry->definitions();
    const RuntimeToolOffer runtime{.user_input_available = turn.runtime.user_input != nullptr,
                                   .skill_catalog_offered = offers_activate_skill(turn.skills),
                                   .skill_active = offers_read_skill_resource(turn.skills)};
    // The registry hands out a new list whenever its definitions change, and
    // the one kept here cannot be freed and its address reused meanwhile.
    if (turn.offered_tools && turn.offered_tools->registry_definitions == registered &&
        turn.offered_tools->runtime == runtime) {
        return turn.offered_tools->tools;
    }
    std::vector<records::ToolDefinition> tools = *registered;
    // The filter runs before the runtime tools are appended, so it does not apply to them.
    if (turn.config.plan_mode) tools = tools::retain_read_only_tool_definitions(tools, *turn.registry);
    append_runtime_tool_definitions(tools, *turn.registry, runtime);
    turn.offered_tools =
        Turn::OfferedTools{std::move(registered), runtime, providers::written_tools(std::move(tools))};
    return turn.offered_tools->tools;
}

// A file counts as known only if both path and hash match. If sub/AGENTS.md was loaded with hash A
// and is found with A again, it is skipped; found with hash B, its new text replaces the old one
// and its path is returned again.
std::expected<std::vector<std::string>, context::ContextError> load_call_instructions(
    Turn& turn, const std::vector<records::AssistantToolCall>& calls, const std::vector<ParsedArguments>& arguments) {
    std::vector<std::string> newly_loaded;
    if (!turn.workspace.is_open) return newly_loaded;
    auto found = VEZ_TRY(context::find_project_instructions(turn.workspace, collect_response_tool_paths(calls, arguments),
                                                            turn.budget.max_project_instructions_bytes,
                                                            &turn.instruction_lookups));
    for (auto& file : found) {
        auto known = turn.loaded_project_instructions.find(file.path);
        if (known != turn.loaded_project_instructions.end() && known->second == file.content_hash) continue;
        // The map and the result take the path before the file is moved into the context below.
        turn.loaded_project_instructions.insert_or_assign(file.path, file.content_hash);
        newly_loaded.push_back(file.path);
        if (file.path == context::kProjectInstructionsFileName) {
            turn.context.project_instructions = std::move(file);
        } else {
            // Removing the older text first leaves at most one block per path, with the newest
            // text at the end of the context.
            context::remove_project_instruction_blocks(turn.context.blocks, file.path);
            turn.context.blocks.push_back(records::ContextBlock{records::ContextBlock::ProjectInstruction{std::move(file)}});
        }
    }
    return newly_loaded;
}

}  // namespace agent
