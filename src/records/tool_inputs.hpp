#pragma once
// The input records of the built-in tools, as the model hands them over.
//
// A tool call's arguments arrive as JSON text. The dispatcher first turns
// the text into a generic value (parse_tool_arguments); the tool then reads
// its own record from that value (read_tool_input), by key from an object or
// by position from an array. Reading applies no defaults and no limits: an
// absent or null optional field reaches the tool as absent, and deciding what
// that means is the tool's business.
//
//   auto args = records::parse_tool_arguments("read_file", text);
//   if (!args) return fail(args.error());
//   auto input = records::read_tool_input<records::ReadFileInput>(std::move(*args));
//   if (!input) return fail(input.error());   // "Invalid read_file arguments: ..."

#include <concepts>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/json.hpp"
#include "json/record_roads.hpp"

namespace records {

struct ReadFileInput {
    std::string path;
    std::optional<json::usize> start_line;  // 1-based, inclusive
    std::optional<json::usize> end_line;    // 1-based, inclusive
    std::optional<json::usize> max_lines;
    friend bool operator==(const ReadFileInput&, const ReadFileInput&) = default;
};

struct ReadFilesInput {
    std::vector<ReadFileInput> requests;
    friend bool operator==(const ReadFilesInput&, const ReadFilesInput&) = default;
};

struct WriteFileInput {
    std::string path;
    std::string content;
    std::optional<std::string> expected_hash;  // guards an overwrite
    friend bool operator==(const WriteFileInput&, const WriteFileInput&) = default;
};

struct TextReplacement {
    std::string old_text;
    std::string new_text;
    friend bool operator==(const TextReplacement&, const TextReplacement&) = default;
};

// The input of edit_file, and one file of apply_edits.
struct FileEditRequest {
    std::string path;
    std::string expected_hash;
    std::vector<TextReplacement> edits;
    friend bool operator==(const FileEditRequest&, const FileEditRequest&) = default;
};

struct ApplyEditsRequest {
    std::vector<FileEditRequest> files;
    friend bool operator==(const ApplyEditsRequest&, const ApplyEditsRequest&) = default;
};

struct ListFilesInput {
    std::optional<std::string> path;
    std::optional<json::usize> max_depth;
    std::optional<std::string> glob_pattern;
    friend bool operator==(const ListFilesInput&, const ListFilesInput&) = default;
};

struct SearchTextInput {
    std::string query;
    std::optional<bool> is_regex;
    std::optional<std::string> path_pattern;
    std::optional<json::usize> max_matches;
    std::optional<json::usize> context_lines;
    friend bool operator==(const SearchTextInput&, const SearchTextInput&) = default;
};

struct RunCommandInput {
    std::string command;
    std::optional<std::vector<std::string>> args;
    std::optional<std::string> cwd;
    // A duration, not a size in memory, so it reads as "u64".
    std::optional<std::uint64_t> timeout_ms;
    std::optional<std::map<std::string, std::string>> env;
    friend bool operator==(const RunCommandInput&, const RunCommandInput&) = default;
};

struct GitStatusInput {
    std::optional<std::string> cwd;
    friend bool operator==(const GitStatusInput&, const GitStatusInput&) = default;
};

struct GitDiffInput {
    std::optional<bool> staged;
    std::optional<std::vector<std::string>> paths;
    std::optional<std::string> cwd;
    friend bool operator==(const GitDiffInput&, const GitDiffInput&) = default;
};

// The tool whose arguments a record is; its name goes into the refusal
// "Invalid {tool} arguments: {}". TextReplacement has none: it is only ever
// read as part of a FileEditRequest.
template <class T>
struct ToolArguments;

template <class T>
concept ToolInput = requires {
    { ToolArguments<T>::tool } -> std::convertible_to<std::string_view>;
};

// Reads the arguments text of a call to `tool` into a generic value. A text
// that is not one valid JSON value (an empty one included) fails with
// "Invalid JSON arguments for tool '{tool}': {error at line L column C}".
std::expected<json::Value, std::string> parse_tool_arguments(std::string_view tool, std::string_view text);

// Reads a tool's input record from its arguments value (consumed). A value
// that does not read fails with "Invalid {tool} arguments: {error}", the
// error without a position.
template <ToolInput T>
std::expected<T, std::string> read_tool_input(json::Value arguments);

template <>
struct ToolArguments<ReadFileInput> {
    static constexpr std::string_view tool = "read_file";
};
template <>
struct ToolArguments<ReadFilesInput> {
    static constexpr std::string_view tool = "read_files";
};
template <>
struct ToolArguments<WriteFileInput> {
    static constexpr std::string_view tool = "write_file";
};
template <>
struct ToolArguments<FileEditRequest> {
    static constexpr std::string_view tool = "edit_file";
};
template <>
struct ToolArguments<ApplyEditsRequest> {
    static constexpr std::string_view tool = "apply_edits";
};
template <>
struct ToolArguments<ListFilesInput> {
    static constexpr std::string_view tool = "list_files";
};
template <>
struct ToolArguments<SearchTextInput> {
    static constexpr std::string_view tool = "search_text";
};
template <>
struct ToolArguments<RunCommandInput> {
    static constexpr std::string_view tool = "run_command";
};
template <>
struct ToolArguments<GitStatusInput> {
    static constexpr std::string_view tool = "git_status";
};
template <>
struct ToolArguments<GitDiffInput> {
    static constexpr std::string_view tool = "git_diff";
};

}  // namespace records

template <>
struct json::Schema<records::ReadFileInput> {
    using R = records::ReadFileInput;
    static constexpr std::string_view name = "ReadFileInput";
    static constexpr auto fields = std::make_tuple(
        json::required("path", &R::path),
        json::optional("start_line", &R::start_line),
        json::optional("end_line", &R::end_line),
        json::optional("max_lines", &R::max_lines));
};

template <>
struct json::Schema<records::ReadFilesInput> {
    using R = records::ReadFilesInput;
    static constexpr std::string_view name = "ReadFilesInput";
    static constexpr auto fields = std::make_tuple(json::required("requests", &R::requests));
};

template <>
struct json::Schema<records::WriteFileInput> {
    using R = records::WriteFileInput;
    static constexpr std::string_view name = "WriteFileInput";
    static constexpr auto fields = std::make_tuple(
        json::required("path", &R::path),
        json::required("content", &R::content),
        json::optional("expected_hash", &R::expected_hash));
};

template <>
struct json::Schema<records::TextReplacement> {
    using R = records::TextReplacement;
    static constexpr std::string_view name = "TextReplacement";
    static constexpr auto fields = std::make_tuple(
        json::required("old_text", &R::old_text),
        json::required("new_text", &R::new_text));
};

template <>
struct json::Schema<records::FileEditRequest> {
    using R = records::FileEditRequest;
    static constexpr std::string_view name = "FileEditRequest";
    static constexpr auto fields = std::make_tuple(
        json::required("path", &R::path),
        json::required("expected_hash", &R::expected_hash),
        json::required("edits", &R::edits));
};

template <>
struct json::Schema<records::ApplyEditsRequest> {
    using R = records::ApplyEditsRequest;
    static constexpr std::string_view name = "ApplyEditsRequest";
    static constexpr auto fields = std::make_tuple(json::required("files", &R::files));
};

template <>
struct json::Schema<records::ListFilesInput> {
    using R = records::ListFilesInput;
    static constexpr std::string_view name = "ListFilesInput";
    static constexpr auto fields = std::make_tuple(
        json::optional("path", &R::path),
        json::optional("max_depth", &R::max_depth),
        json::optional("glob_pattern", &R::glob_pattern));
};

template <>
struct json::Schema<records::SearchTextInput> {
    using R = records::SearchTextInput;
    static constexpr std::string_view name = "SearchTextInput";
    static constexpr auto fields = std::make_tuple(
        json::required("query", &R::query),
        json::optional("is_regex", &R::is_regex),
        json::optional("path_pattern", &R::path_pattern),
        json::optional("max_matches", &R::max_matches),
        json::optional("context_lines", &R::context_lines));
};

template <>
struct json::Schema<records::RunCommandInput> {
    using R = records::RunCommandInput;
    static constexpr std::string_view name = "RunCommandInput";
    static constexpr auto fields = std::make_tuple(
        json::required("command", &R::command),
        json::optional("args", &R::args),
        json::optional("cwd", &R::cwd),
        json::optional("timeout_ms", &R::timeout_ms),
        json::optional("env", &R::env));
};

template <>
struct json::Schema<records::GitStatusInput> {
    using R = records::GitStatusInput;
    static constexpr std::string_view name = "GitStatusInput";
    static constexpr auto fields = std::make_tuple(json::optional("cwd", &R::cwd));
};

template <>
struct json::Schema<records::GitDiffInput> {
    using R = records::GitDiffInput;
    static constexpr std::string_view name = "GitDiffInput";
    static constexpr auto fields = std::make_tuple(
        json::optional("staged", &R::staged),
        json::optional("paths", &R::paths),
        json::optional("cwd", &R::cwd));
};

// The readers and writers of these records that the program uses, compiled
// once in codecs.cpp, which expands this same list.
#define VEZ_RECORDS_TOOL_INPUTS_ROADS(mode)            \
    VEZ_VALUE_READER(mode, records::ReadFileInput)     \
    VEZ_VALUE_READER(mode, records::ReadFilesInput)    \
    VEZ_VALUE_READER(mode, records::WriteFileInput)    \
    VEZ_VALUE_READER(mode, records::TextReplacement)   \
    VEZ_VALUE_READER(mode, records::FileEditRequest)   \
    VEZ_VALUE_READER(mode, records::ApplyEditsRequest) \
    VEZ_VALUE_READER(mode, records::ListFilesInput)    \
    VEZ_VALUE_READER(mode, records::SearchTextInput)   \
    VEZ_VALUE_READER(mode, records::RunCommandInput)   \
    VEZ_VALUE_READER(mode, records::GitStatusInput)    \
    VEZ_VALUE_READER(mode, records::GitDiffInput)
VEZ_RECORDS_TOOL_INPUTS_ROADS(VEZ_ROADS_EXTERN)
