/*
 * Offers exact text replacement in a single file as a tool. The class only describes the request
 * and picks the engine operation; run_edit_tool does the parsing, binds the engine to the
 * workspace and builds the answer.
 */
#include "tools/edit_file.hpp"

#include "tools/edit_support.hpp"
#include "tools/input_schema.hpp"

namespace tools {

namespace {

class EditFileTool final : public ContextualTool {
public:
    std::string_view name() const override { return "edit_file"; }
    std::string_view description() const override {
        return "Modifies an existing text file by applying exact localized replacements. Requires path, "
               "expected_hash (from prior read_file), and one or more edits containing exact old_text to replace.";
    }
    bool is_mutating() const override { return true; }
    // The intent is recorded by the hook that run_edit_tool sets for the engine's first write, so
    // an edit refused beforehand leaves no record.
    bool records_own_intent() const override { return true; }

    // Path, hash and edits sit at the top level here, while apply_edits nests the same three under
    // each element of `files`; a change to one schema usually concerns the other.
    json::Value input_schema() const override {
        const json::Value replacement = schema::object(
            {{"old_text", schema::property("string", "Exact text snippet to locate and replace")},
             {"new_text", schema::property("string", "New replacement text")}},
            {"old_text", "new_text"});
        return schema::object(
            {{"path", schema::property("string", "Relative file path within workspace")},
             {"expected_hash", schema::property("string", "SHA-256 content_hash obtained from a previous read_file call")},
             {"edits", schema::array_of(replacement, "Ordered list of localized text replacements")}},
            {"path", "expected_hash", "edits"});
    }

    ToolOutcome execute_in_context(const ToolWorkspace& workspace, json::Value arguments,
                                   ToolInvocationContext context) const override {
        // The arguments are moved because this call is their last use.
        return run_edit_tool<records::FileEditRequest>(name(), workspace, std::move(arguments), context, editing::apply_file_edit);
    }
};

}  // namespace

ToolHandle make_edit_file_tool() { return std::make_shared<const EditFileTool>(); }

}  // namespace tools
