/*
 * Offers the batch edit engine as a tool. The class holds no state: it publishes the JSON shape of
 * a request and passes each call to run_edit_tool, which parses the arguments, runs
 * editing::apply_edit_batch and converts its result or error into the tool's outcome.
 */
#include "tools/apply_edits.hpp"

#include "tools/edit_support.hpp"
#include "tools/input_schema.hpp"

namespace tools {

namespace {

class ApplyEditsTool final : public ContextualTool {
public:
    std::string_view name() const override { return "apply_edits"; }
    std::string_view description() const override {
        return "Applies transaction-like edits across multiple files in a single request. Preflights all file hashes "
               "and replacement patterns before committing any edits.";
    }
    bool is_mutating() const override { return true; }
    // run_edit_tool records the intent from the engine's before_first_write hook, so a batch
    // refused during its checks records none.
    bool records_own_intent() const override { return true; }

    json::Value input_schema() const override {
        // The schema is built from the inside out: a replacement goes into a file's `edits`, and a
        // file into the top-level `files`.
        const json::Value replacement =
            schema::object({{"old_text", schema::property("string")}, {"new_text", schema::property("string")}},
                           {"old_text", "new_text"});
        const json::Value file = schema::object(
            {{"path", schema::property("string", "Relative file path within workspace")},
             {"expected_hash", schema::property("string", "SHA-256 content_hash obtained from a previous read_file call")},
             {"edits", schema::array_of(replacement, "List of localized text replacements")}},
            {"path", "expected_hash", "edits"});
        return schema::object({{"files", schema::array_of(file, "List of file edit requests to evaluate and apply")}},
                              {"files"});
    }

    ToolOutcome execute_in_context(const ToolWorkspace& workspace, json::Value arguments,
                                   ToolInvocationContext context) const override {
        // The request type and the operation are all that differs from edit_file's call; the name
        // labels the recorded intent.
        return run_edit_tool<records::ApplyEditsRequest>(name(), workspace, std::move(arguments), context, editing::apply_edit_batch);
    }
};

}  // namespace

ToolHandle make_apply_edits_tool() { return std::make_shared<const ApplyEditsTool>(); }

}  // namespace tools
