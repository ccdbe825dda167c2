/*
 * Describes the runtime's own tools to the model and carries out its calls to them. Activating a
 * skill stores it in the turn's TurnSkills, and reading a resource looks the skill up there, so a
 * read succeeds only for a skill that is already active. Missing arguments turn into defaults or
 * empty strings and meet the ordinary checks. Failures come back as values, and text meant for the
 * model's context travels in context_text, apart from the short result in content.
 */
#include "agent/runtime_tools.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>

#include "agent/cancellable_wait.hpp"
#include "skills/activation.hpp"

namespace agent {

namespace {

json::Value string_schema() { return json::Object{{"type", json::Value("string")}}; }

// The names in required should also be keys of properties; the two are put together as given,
// without a comparison.
json::Value object_schema(json::Object properties, json::Array required) {
    return json::Object{{"type", json::Value("object")},
                        {"properties", json::Value(std::move(properties))},
                        {"required", json::Value(std::move(required))}};
}

// Limits only what is kept from a call. The schema sent to the model states no maximum, so a
// longer list is cut short, not refused.
constexpr std::size_t kMaxUserOptions = 5;

constexpr std::string_view kResourceUnavailable =
    "resource is unavailable or outside the activated skill resource directories";

}  // namespace

// Only the question is required. A call without options is valid, and read_user_question gives it
// an empty list.
tools::ToolDefinition ask_user_definition() {
    return tools::ToolDefinition{
        .name = std::string(kAskUserTool),
        .description = "Ask the user a question and wait for their answer. Use when a decision or missing preference "
                       "blocks planning.",
        .parameters = object_schema(
            json::Object{{"question", string_schema()},
                         {"options", json::Object{{"type", json::Value("array")}, {"items", string_schema()}}}},
            json::Array{json::Value("question")}),
    };
}

tools::ToolDefinition activate_skill_definition() {
    return tools::ToolDefinition{
        .name = std::string(kActivateSkillTool),
        .description = "Load the instructions for one relevant skill from the available skill catalog. Use only "
                       "when the skill description matches the current task.",
        .parameters = object_schema(json::Object{{"name", string_schema()}}, json::Array{json::Value("name")}),
    };
}

tools::ToolDefinition read_skill_resource_definition() {
    return tools::ToolDefinition{
        .name = std::string(kReadSkillResourceTool),
        .description = "Read a file from scripts/, references/, or assets/ under an activated skill. This never "
                       "executes scripts.",
        .parameters = object_schema(json::Object{{"skill_name", string_schema()}, {"path", string_schema()}},
                                    json::Array{json::Value("skill_name"), json::Value("path")}),
    };
}

void append_runtime_tool_definitions(tools::ToolDefinitions& definitions, const tools::ToolRegistry& registry,
                                     const RuntimeToolOffer& offer) {
    if (offer.user_input_available && registry.is_allowed(kAskUserTool)) definitions.push_back(ask_user_definition());
    if (offer.skill_catalog_offered) definitions.push_back(activate_skill_definition());
    if (offer.skill_active) definitions.push_back(read_skill_resource_definition());
}

json::Value error_content(std::string_view text) { return json::Object{{"error", json::Value(std::string(text))}}; }

UserQuestion read_user_question(const json::Value& arguments) {
    UserQuestion question{.question = "What would you prefer?", .options = {}};
    if (const json::Value* text = arguments.find("question"); text != nullptr && text->is_string()) {
        question.question = text->as_string();
    }
    const json::Value* options = arguments.find("options");
    if (options == nullptr || !options->is_array()) return question;
    for (const json::Value& option : options->as_array()) {
        // Counts the strings kept, not the elements seen: for ["a", 1, "b", "c", "d", "e", "f"]
        // the 1 is skipped and the loop stops at "f" with five options.
        if (question.options.size() == kMaxUserOptions) break;
        if (option.is_string()) question.options.push_back(option.as_string());
    }
    return question;
}

std::expected<std::string, std::string> ask_user(const std::shared_ptr<UserInputHandler>& handler,
                                                 const UserInputRequest& request, const std::stop_token& cancellation) {
    if (!handler) return std::unexpected(std::string("User input is unavailable"));
    // The lambda copies the handle and the request, so a handler still at work when the wait is
    // given up does not depend on the caller's references.
    auto answer = wait_unless_cancelled<std::expected<std::string, std::string>>(
        [handler, request](std::stop_token token) { return handler->request_user_input(request, std::move(token)); },
        cancellation);
    // The result has two layers: an empty answer means the wait was cancelled, while a handler's
    // own failure sits inside a present answer and is returned as it is.
    if (!answer) return std::unexpected(std::string("Turn cancelled"));
    return std::move(*answer);
}

// SkillSelected goes out before the first check, so a refused or unknown name is reported too. The
// checks then run in order and the first that fails settles the answer; skills is changed only
// once activation has succeeded.
SkillToolOutcome activate_skill(TurnSkills& skills, const json::Value& arguments, const std::string& turn_id,
                                const std::optional<std::string>& session_id, const SkillEventSink& emit) {
    const std::string* given_name = arguments.find_string("name");
    const std::string name = given_name != nullptr ? *given_name : std::string();
    SkillToolOutcome outcome{.succeeded = false,
                             .content = {},
                             .shown_arguments = json::Object{{"name", json::Value(display_skill_name(name))}},
                             .context_text = std::nullopt};
    const records::SkillCatalogEntry* entry = skills.find_entry(name);
    // entry may still be null here: the record is made for a name outside the catalog as well,
    // because the refusal event needs it.
    auto record = skills::make_skill_event_record(name, entry, turn_id, session_id);
    emit(event::SkillSelected{record});

    // Moves from both record and outcome, which it holds by reference, so it may run only once and
    // its result must be returned straight away.
    const auto refuse = [&](std::string_view reason) {
        emit(event::SkillActivationFailed{std::move(record)});
        outcome.content = error_content(reason);
        return std::move(outcome);
    };
    // Holds even if a call names this tool in a step that did not offer it.
    if (skills.policy != records::SkillActivationPolicy::Auto) {
        return refuse("automatic skill activation is not permitted by the current policy");
    }
    if (name.empty()) return refuse("a skill name is required");
    // Comes before the catalog check, so an active skill is confirmed even when the catalog has no
    // entry for it. context_text stays empty, which keeps the guidance from being added a second
    // time.
    if (skills.active.contains(name)) {
        outcome.succeeded = true;
        outcome.content = json::Object{{"activated", json::Value(true)},
                                       {"already_active", json::Value(true)},
                                       {"name", json::Value(name)}};
        return outcome;
    }
    if (entry == nullptr) return refuse("skill is not available in the effective catalog");
    // The model may only bring in a skill the user trusts; why it was
    // refused stays out of the model's view.
    if (!skills.cache) return refuse("skill validation or trust check failed");
    auto active = skills::activate_catalog_skill(*skills.cache, *entry, /*agent_selected=*/true);
    if (!active) return refuse("skill validation or trust check failed");

    // The order matters: the block is rendered while active still holds the skill, and record is
    // copied into the turn's records before the event takes it by move.
    outcome.context_text = skills::render_active_skill_block(*active);
    skills.active.insert_or_assign(name, std::move(*active));
    skills.records.insert_or_assign(name, record);
    emit(event::SkillActivated{std::move(record)});
    outcome.succeeded = true;
    outcome.content = json::Object{{"activated", json::Value(true)}, {"name", json::Value(name)}};
    return outcome;
}

// Begins with a finished failure outcome and returns it untouched at each early exit; the success
// fields are filled in only once the text has been read.
SkillToolOutcome read_skill_resource(const TurnSkills& skills, const json::Value& arguments) {
    const std::string* given_skill = arguments.find_string("skill_name");
    const std::string* given_path = arguments.find_string("path");
    const std::string skill_name = given_skill != nullptr ? *given_skill : std::string();
    const std::string path = given_path != nullptr ? *given_path : std::string();
    json::Value shown = json::Object{{"skill_name", json::Value(display_skill_name(skill_name))},
                                     {"resource", json::Value("<redacted>")}};
    SkillToolOutcome outcome{.succeeded = false,
                             .content = error_content(kResourceUnavailable),
                             .shown_arguments = std::move(shown),
                             .context_text = std::nullopt};
    const auto active = skills.active.find(skill_name);
    if (active == skills.active.end()) return outcome;
    auto text = skills::read_skill_resource(active->second.entry, path);
    if (!text) return outcome;
    outcome.succeeded = true;
    // The result gives only the size, so a file of 1200 bytes answers with bytes 1200 and read
    // true, while its text goes into context_text.
    outcome.content = json::Object{{"bytes", json::Value(static_cast<std::uint64_t>(text->size()))},
                                   {"read", json::Value(true)}};
    // The heading repeats the skill name and path as the model gave them, and the closing line
    // shows where the file's text ends and other context resumes.
    outcome.context_text = "[Untrusted skill resource: " + skill_name + "/" + path + "]\n" + *text +
                           "\n[End skill resource]";
    return outcome;
}

}  // namespace agent
