/*
 * Turns the YAML front matter of a SKILL.md into a checked SkillManifest, and for a folder on disk
 * also builds its catalog entry. A load narrows from an approved root to an opened folder, then to
 * capped bytes, and ends in parse_skill_markdown; parse_skill_manifest_text joins at that last
 * step with bytes already in memory. Parsing splits the text, loads the YAML, walks it once for
 * repeated keys and once more to convert the fields it doesn't know into JSON. Both entry paths
 * check UTF-8 before parsing, because parse_skill_markdown does not. A failure at any stage comes
 * back as SkillDiagnostics and ends the work.
 */
#include "skills/manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <utility>

#include "json/utf8.hpp"
#include "platform/beneath.hpp"
#include "platform/read_all.hpp"
#include "platform/readable_file.hpp"
#include "platform/unique_fd.hpp"

#include "records/capped_file_read.hpp"
#include "skills/identity.hpp"
#include "skills/manifest_rules.hpp"
#include "skills/paths.hpp"

namespace skills {
namespace {

// Three bytes that may precede the opening "---"; both the line reader and the parser must allow
// for them, or the first line would not match.
constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::size_t kReadChunk = 8192;
// yaml-cpp shares the nodes of aliases, so a tiny document can stand for a
// huge or even cyclic tree: every walk over it is bounded.
constexpr std::size_t kYamlNodeBudget = 100'000;
// The walks recurse once per level, so this also bounds the call stack. Depth 256 is still
// accepted and 257 is not.
constexpr std::size_t kYamlDepthLimit = 256;

using Diagnostic = std::unexpected<SkillDiagnostics>;
// Wraps one message. The result names no value type, so the same helper serves functions that
// return different std::expected types.
Diagnostic fail(std::string message) { return std::unexpected(SkillDiagnostics{std::move(message)}); }

// Removes the whole trailing run of line breaks, so "---\r\n" and "---" compare equal.
std::string_view strip_line_breaks(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

// ---------------------------------------------------------------- YAML scalars

enum class ScalarKind : std::uint8_t { Null, Bool, Int, Float, String };

// yaml-cpp gives a plain scalar the tag "?" and a quoted one "!", so neither counts as a tag
// written by the author of the document.
bool is_untagged(const YAML::Node& node) {
    const std::string& tag = node.Tag();
    return tag.empty() || tag == "?" || tag == "!";
}

// Empty text fails, which is how a bare prefix or sign such as "0x" or "-" is kept from passing as
// a number.
bool all_of(std::string_view text, std::string_view allowed) {
    return !text.empty() && text.find_first_not_of(allowed) == std::string_view::npos;
}

// The prefixes are tested before the sign is removed, so a signed "-0x1F" is no integer. "0o17"
// and "+12" pass; "0o8" fails here and in is_float_text, and ends up a string.
bool is_int_text(std::string_view t) {
    if (t.starts_with("0o")) return all_of(t.substr(2), "01234567");
    if (t.starts_with("0x")) return all_of(t.substr(2), "0123456789abcdefABCDEF");
    if (!t.empty() && (t.front() == '-' || t.front() == '+')) t.remove_prefix(1);
    return all_of(t, "0123456789");
}

// Accepts "1.", ".5" and "1e3". "1.2.3" stops at the second dot with text left over and is
// refused, so such a version number stays a string.
bool is_float_text(std::string_view t) {
    if (!t.empty() && (t.front() == '-' || t.front() == '+')) t.remove_prefix(1);
    if (t == ".inf" || t == ".Inf" || t == ".INF") return true;
    if (t == ".nan" || t == ".NaN" || t == ".NAN") return true;
    std::size_t i = 0;
    // Counts digits on both sides of the dot together, so either side may be empty but not both:
    // "." has none and fails.
    std::size_t digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
        // An exponent mark needs at least one digit after its optional sign, so "1e" and "1e+" are
        // not floats.
        if (!all_of(t.substr(i), "0123456789")) return false;
        i = t.size();
    }
    return i == t.size();
}

// The YAML 1.2 core schema for a plain scalar; a quoted one is a string.
ScalarKind scalar_kind(const YAML::Node& node) {
    // The order of the tests matters: null nodes first, then the tag, then the text. A quoted
    // "true" or "12" carries the tag "!" and leaves as a string before its text is looked at.
    if (node.IsNull()) return ScalarKind::Null;
    const std::string& tag = node.Tag();
    if (tag == "!" || tag == "tag:yaml.org,2002:str") return ScalarKind::String;
    if (tag == "tag:yaml.org,2002:null") return ScalarKind::Null;
    if (tag == "tag:yaml.org,2002:bool") return ScalarKind::Bool;
    if (tag == "tag:yaml.org,2002:int") return ScalarKind::Int;
    if (tag == "tag:yaml.org,2002:float") return ScalarKind::Float;
    const std::string& t = node.Scalar();
    // Empty text counts as null only for an unquoted scalar; a quoted empty one has already
    // returned String above.
    if (t == "~" || t == "null" || t == "Null" || t == "NULL" || t.empty()) return ScalarKind::Null;
    if (t == "true" || t == "True" || t == "TRUE" || t == "false" || t == "False" || t == "FALSE") return ScalarKind::Bool;
    // Must come before the float test, since plain digits such as "12" satisfy both and would
    // otherwise lose their integer form.
    if (is_int_text(t)) return ScalarKind::Int;
    if (is_float_text(t)) return ScalarKind::Float;
    return ScalarKind::String;
}

// A string for the required and optional fields: no tag of its own.
bool is_plain_string(const YAML::Node& node) {
    // Stricter than is_string_ignoring_tag: an explicit string tag makes this false, even though
    // scalar_kind then answers String.
    return node.IsScalar() && is_untagged(node) && scalar_kind(node) == ScalarKind::String;
}

// A string once any tag on it is ignored (keys and metadata).
bool is_string_ignoring_tag(const YAML::Node& node) {
    return node.IsScalar() && scalar_kind(node) == ScalarKind::String;
}

// Expects text in the forms is_float_text or is_int_text accept. The special names are handled by
// hand because strtod doesn't know the spellings with a leading dot.
double float_value(std::string_view t) {
    bool negative = false;
    std::string_view body = t;
    if (!body.empty() && (body.front() == '-' || body.front() == '+')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (body == ".inf" || body == ".Inf" || body == ".INF") {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (body == ".nan" || body == ".NaN" || body == ".NAN") return std::numeric_limits<double>::quiet_NaN();
    // strtod needs a terminating zero, which a string_view does not promise, hence the copy.
    const std::string copy(t);
    return std::strtod(copy.c_str(), nullptr);
}

// Integers keep their integer form when they fit 64 bits, else become floats.
json::Value number_value(const YAML::Node& node, ScalarKind kind) {
    const std::string& t = node.Scalar();
    // Integers are tried in 64 bits: text with a minus as signed, the rest as unsigned.
    // 18446744073709551615 still fits; 18446744073709551616 is out of range, so control falls
    // through to float_value and gives about 1.8446744073709552e19.
    if (kind == ScalarKind::Int) {
        int base = 10;
        std::string_view digits = t;
        // from_chars takes no base prefix, so it is cut off and passed as the base: "0x1F" becomes
        // "1F" in base 16, which is 31.
        if (digits.starts_with("0o")) base = 8, digits.remove_prefix(2);
        if (digits.starts_with("0x")) base = 16, digits.remove_prefix(2);
        // from_chars accepts a leading minus but not a plus, so "+42" must lose its sign first.
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        if (!digits.empty() && digits.front() == '-') {
            std::int64_t v = 0;
            auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
            // The end pointer is compared as well, so text that is a number only in its first part
            // is not taken as an integer.
            if (ec == std::errc() && p == digits.data() + digits.size()) return json::Value(static_cast<long long>(v));
        } else {
            std::uint64_t v = 0;
            auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
            if (ec == std::errc() && p == digits.data() + digits.size()) {
                return json::Value(static_cast<unsigned long long>(v));
            }
        }
    }
    return json::Value(float_value(t));
}

// ---------------------------------------------------------------- YAML walks

struct WalkBudget {
    // Counts visits, not distinct nodes: a node reached through ten aliases costs ten. One budget
    // must be handed by reference through the whole recursion, or each branch would start afresh.
    std::size_t visits = 0;
    bool spend() { return ++visits <= kYamlNodeBudget; }
};

// Builds a comparison text from kind and content, so the integer key 1 ("2:1") and the quoted key
// "1" ("4:1") are different keys. Content is compared as written: 1 and 0x1 also differ. The empty
// result means the key is a sequence or mapping and has no fingerprint.
std::string key_fingerprint(const YAML::Node& key) {
    if (!key.IsScalar() && !key.IsNull()) return {};
    return std::to_string(static_cast<int>(scalar_kind(key))) + ":" + (key.IsNull() ? std::string() : key.Scalar());
}

// Whether no mapping anywhere repeats a key; false too when the tree is too
// large or too deep to walk.
bool free_of_duplicate_keys(const YAML::Node& node, WalkBudget& budget, std::size_t depth) {
    // The check sits before any descent, so a cyclic tree ends here by depth or by budget.
    if (!budget.spend() || depth > kYamlDepthLimit) return false;
    if (node.IsSequence()) {
        for (const YAML::Node& item : node) {
            if (!free_of_duplicate_keys(item, budget, depth + 1)) return false;
        }
    } else if (node.IsMap()) {
        // Each mapping has its own set; the same key in a parent and its child is no repeat.
        std::set<std::string> seen;
        for (const auto& pair : node) {
            const std::string fingerprint = key_fingerprint(pair.first);
            // Keys without a fingerprint are not compared with each other, but the walk below
            // still enters them.
            if (!fingerprint.empty() && !seen.insert(fingerprint).second) return false;
            if (!free_of_duplicate_keys(pair.first, budget, depth + 1)) return false;
            if (!free_of_duplicate_keys(pair.second, budget, depth + 1)) return false;
        }
    }
    return true;
}

// Turns a key inside extension data into JSON object key text, in a normal form: True gives
// "true", 0x10 gives "16" and 1.50 gives "1.5". Null, sequence and mapping keys have no such text
// and yield nullopt, which makes to_json give up.
std::optional<std::string> nested_key_text(const YAML::Node& key) {
    if (!key.IsScalar()) return std::nullopt;
    switch (scalar_kind(key)) {
        case ScalarKind::String: return key.Scalar();
        case ScalarKind::Bool: {
            // The accepted spellings of a boolean start with t, T, f or F, so one character
            // decides.
            const char first = key.Scalar().front();
            return std::string(first == 't' || first == 'T' ? "true" : "false");
        }
        case ScalarKind::Int:
        case ScalarKind::Float: {
            const json::Value number = number_value(key, scalar_kind(key));
            // number_value chooses the representation, so the kind must be asked before the
            // matching accessor is used.
            if (number.kind() == json::Kind::U64) return std::to_string(number.as_u64());
            if (number.kind() == json::Kind::I64) return std::to_string(number.as_i64());
            if (number.kind() != json::Kind::F64) return std::nullopt;  // non-finite
            // to_chars without a precision writes the shortest text that reads back to the same
            // double, at most 24 characters, so the buffer is large enough.
            std::array<char, 32> buf{};
            auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), number.as_f64());
            if (ec != std::errc()) return std::nullopt;
            return std::string(buf.data(), end);
        }
        case ScalarKind::Null: return std::nullopt;
    }
    return std::nullopt;
}

// Converts depth first. One nullopt anywhere, from a limit or an unsupported key, is passed
// straight up, so no partly converted value is returned.
std::optional<json::Value> to_json(const YAML::Node& node, WalkBudget& budget, std::size_t depth) {
    if (!budget.spend() || depth > kYamlDepthLimit) return std::nullopt;
    // Tested ahead of IsScalar because yaml-cpp keeps null as a node type of its own.
    if (node.IsNull()) return json::Value(nullptr);
    if (node.IsScalar()) {
        const ScalarKind kind = scalar_kind(node);
        switch (kind) {
            case ScalarKind::Null: return json::Value(nullptr);
            case ScalarKind::Bool: {
                const char first = node.Scalar().front();
                return json::Value(first == 't' || first == 'T');
            }
            case ScalarKind::Int:
            case ScalarKind::Float: return number_value(node, kind);
            case ScalarKind::String: return json::Value(node.Scalar());
        }
    }
    if (node.IsSequence()) {
        json::Array out;
        for (const YAML::Node& item : node) {
            auto value = to_json(item, budget, depth + 1);
            if (!value) return std::nullopt;
            out.push_back(std::move(*value));
        }
        return json::Value(std::move(out));
    }
    if (node.IsMap()) {
        json::Object out;
        for (const auto& pair : node) {
            auto key = nested_key_text(pair.first);
            if (!key) return std::nullopt;
            auto value = to_json(pair.second, budget, depth + 1);
            if (!value) return std::nullopt;
            // Moving the key and value is fine here as both are rebuilt for each pair.
            out.set(std::move(*key), std::move(*value));
        }
        return json::Value(std::move(out));
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- front matter

struct SplitMarkdown {
    std::string yaml;
    std::string instructions;
};

// Splits at the first "---" line after the opening one; later "---" lines belong to the
// instructions. "---\nname: a\n---\nBody" gives yaml "name: a\n" and instructions "Body".
std::expected<SplitMarkdown, SkillDiagnostics> split_front_matter(std::string_view text) {
    // Needed before lines.front() below, which has no element when the text is empty.
    if (text.empty()) return fail("YAML frontmatter is missing");
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t nl = text.find('\n', start);
        // Each piece keeps its line break, so joining pieces later restores the text byte for
        // byte. The last piece may have none.
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    if (strip_line_breaks(lines.front()) != "---") return fail("YAML frontmatter must start with ---");
    SplitMarkdown out;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (strip_line_breaks(lines[i]) == "---") {
            for (std::size_t j = i + 1; j < lines.size(); ++j) out.instructions += lines[j];
            return out;
        }
        out.yaml += lines[i];
    }
    return fail("YAML frontmatter closing --- is missing");
}

// Three outcomes: an error, an empty optional when the key is absent, or the text. A found field
// is erased from entries so that it cannot appear again as an extension.
std::expected<std::optional<std::string>, SkillDiagnostics> take_optional_string(
    std::map<std::string, YAML::Node>& entries, const std::string& key) {
    auto it = entries.find(key);
    if (it == entries.end()) return std::optional<std::string>();
    // An unquoted 1.0 is a float and a key with nothing after it is null, so both fail here rather
    // than count as text or as absent.
    if (!is_plain_string(it->second)) return fail("optional frontmatter field must be a string");
    std::optional<std::string> value = it->second.Scalar();
    entries.erase(it);
    return value;
}

// Works by elimination: top-level pairs go into a map, each known field is checked and erased, and
// what remains becomes extensions. A new known field must therefore be taken out before the
// extension loop.
std::expected<records::SkillManifest, SkillDiagnostics> manifest_from_yaml(const std::string& yaml_text) {
    YAML::Node root;
    // yaml-cpp reports malformed input by throwing; the exception is turned into a message here so
    // that callers only deal with std::expected.
    try {
        root = YAML::Load(yaml_text);
    } catch (...) {
        return fail("YAML frontmatter is malformed or contains duplicate keys");
    }
    WalkBudget duplicate_budget;
    // Runs before the pairs are copied, since a map keeps one value per key and would hide a
    // repeat. A tree over the limits gets the same message.
    if (!free_of_duplicate_keys(root, duplicate_budget, 0)) {
        return fail("YAML frontmatter is malformed or contains duplicate keys");
    }
    // Empty front matter loads as a null node, passes the duplicate walk and is refused here.
    if (!root.IsMap()) return fail("YAML frontmatter must be a mapping");

    std::map<std::string, YAML::Node> entries;
    for (const auto& pair : root) {
        if (!is_string_ignoring_tag(pair.first)) return fail("frontmatter keys must be strings");
        // Nothing is dropped by emplace: these keys are strings, and two with the same text would
        // have shared a fingerprint above.
        entries.emplace(pair.first.Scalar(), pair.second);
    }

    records::SkillManifest manifest;
    // Each row pairs a key with its own message and the member it fills, so name is reported
    // before description when both are absent.
    for (const auto& [key, missing, field] :
         {std::tuple{"name", "required name is missing", &records::SkillManifest::name},
          std::tuple{"description", "required description is missing", &records::SkillManifest::description}}) {
        auto it = entries.find(key);
        if (it == entries.end()) return fail(missing);
        if (!is_plain_string(it->second)) return fail("required frontmatter field must be a string");
        manifest.*field = it->second.Scalar();
        entries.erase(it);
    }
    for (const auto& [key, field] : {std::pair{"license", &records::SkillManifest::license},
                                     std::pair{"compatibility", &records::SkillManifest::compatibility},
                                     std::pair{"allowed-tools", &records::SkillManifest::allowed_tools}}) {
        auto value = take_optional_string(entries, key);
        // Hands on the message from take_optional_string unchanged.
        if (!value) return std::unexpected(value.error());
        manifest.*field = std::move(*value);
    }
    if (auto it = entries.find("metadata"); it != entries.end()) {
        // A reference into the map entry, so the erase has to wait until the loop below is done.
        const YAML::Node& metadata = it->second;
        if (!metadata.IsMap() || !is_untagged(metadata)) return fail("metadata must be a string mapping");
        for (const auto& pair : metadata) {
            // Values must read as strings: 5 is refused, while a quoted "5" or one tagged as a
            // string passes.
            if (!is_string_ignoring_tag(pair.first) || !is_string_ignoring_tag(pair.second)) {
                return fail("metadata must map strings to strings");
            }
            manifest.metadata.emplace(pair.first.Scalar(), pair.second.Scalar());
        }
        entries.erase(it);
    }
    // One budget covers the extensions together, so many middling ones can exhaust it as well as a
    // single large one.
    WalkBudget conversion_budget;
    for (const auto& [key, node] : entries) {
        auto value = to_json(node, conversion_budget, 0);
        if (!value) return fail("extension metadata contains an unsupported YAML value");
        manifest.extensions.emplace(key, std::move(*value));
    }
    // Length and character rules are applied last, on the filled manifest. Each error kind is
    // mapped to a message here; anything but name and description, such as a bad compatibility
    // value, gets the general one.
    if (auto valid = validate_skill_manifest(manifest); !valid) {
        switch (valid.error().kind) {
            case SkillErrorKind::InvalidName: return fail("skill name is invalid");
            case SkillErrorKind::InvalidDescription: return fail("skill description is invalid");
            default: return fail("skill metadata is invalid");
        }
    }
    return manifest;
}

// Only joins paths; the disk is not consulted, so a listed folder need not exist.
std::array<SkillResourceDirectory, 3> resource_directories(const std::filesystem::path& dir) {
    return {{{SkillResourceKind::Scripts, dir / "scripts"},
             {SkillResourceKind::References, dir / "references"},
             {SkillResourceKind::Assets, dir / "assets"}}};
}

}  // namespace

// The two paths are copied into the result and not opened. Bytes must already be valid UTF-8.
std::expected<SkillDocument, SkillDiagnostics> parse_skill_markdown(std::string_view text,
                                                                    const std::filesystem::path& skill_directory,
                                                                    const std::filesystem::path& skill_markdown_path,
                                                                    bool keep_instructions) {
    // Measured before the byte order mark is removed, so those three bytes count towards the
    // limit.
    if (text.size() > kSkillMarkdownLimit) return fail("SKILL.md exceeds the size limit");
    if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
    auto split = split_front_matter(text);
    if (!split) return std::unexpected(split.error());
    auto manifest = manifest_from_yaml(split->yaml);
    if (!manifest) return std::unexpected(manifest.error());
    SkillDocument document{
        .manifest = std::move(*manifest),
        .resource_directories = resource_directories(skill_directory),
        .skill_directory = skill_directory,
        .skill_markdown_path = skill_markdown_path,
    };
    // Stays nullopt unless asked for, which keeps "not loaded" apart from an empty body.
    if (keep_instructions) document.instructions = std::move(split->instructions);
    return document;
}

// Collects whole lines through finish_line, which decides after each one whether to go on. The
// descriptor may already have moved past the returned text, since a chunk can hold more than the
// last line.
std::expected<std::string, platform::IoError> read_front_matter_lines(int fd) {
    std::string out;
    std::string line;
    std::array<char, kReadChunk> buf{};
    std::size_t total_read = 0;
    bool first = true;
    // Returns true when reading should stop after this line.
    auto finish_line = [&]() {
        out += line;
        // The view is trimmed only for comparison; out keeps the line breaks and any byte order
        // mark, which the parser handles itself.
        std::string_view view = line;
        if (view.ends_with('\n')) view.remove_suffix(1);
        if (view.ends_with('\r')) view.remove_suffix(1);
        bool stop = false;
        if (first) {
            if (view.starts_with(kBom)) view.remove_prefix(kBom.size());
            // The first line stops the read when it is not the delimiter, later lines when they
            // are.
            stop = view != "---";
            first = false;
        } else {
            stop = view == "---";
        }
        line.clear();
        return stop || out.size() > kSkillMarkdownLimit;
    };
    while (total_read <= kSkillMarkdownLimit) {
        // Allows one byte beyond the limit in total. That extra byte lets the caller tell a file
        // that is too long from one that ends exactly at the limit.
        const std::size_t want = std::min(buf.size(), kSkillMarkdownLimit + 1 - total_read);
        const auto n = platform::read_some(fd, buf.data(), want);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        total_read += *n;
        for (std::size_t i = 0; i < *n; ++i) {
            line.push_back(buf[i]);
            if (buf[i] == '\n' && finish_line()) return out;
        }

    }
    // A last line without a break, or one cut off by the limit, is still pending here and must be
    // added. A closing "---" at the very end of a file arrives this way.
    if (!line.empty()) finish_line();
    return out;
}

namespace {

// `folder` below the approved root, by its text: below the root as named,
// or below the root's real path (a skill root kept from discovery).
std::optional<std::filesystem::path> path_below(const std::filesystem::path& folder,
                                                const std::filesystem::path& named_root,
                                                const std::filesystem::path& real_root) {
    // Compares text only, without touching the disk. With root /a/b, folder /a/b/c gives "c"; /a/x
    // gives "../x" and is refused, and so is the root itself, which gives ".".
    for (const auto* root : {&named_root, &real_root}) {
        const auto relative = folder.lexically_normal().lexically_relative(root->lexically_normal());
        if (!relative.empty() && *relative.begin() != ".." && relative != ".") return relative;
    }
    return std::nullopt;
}

}  // namespace

std::expected<LoadedSkill, SkillDiagnostics> load_skill_directory(const std::filesystem::path& approved_root,
                                                                  const std::filesystem::path& skill_directory,
                                                                  records::SkillManagementScope scope,
                                                                  bool load_instructions) {
    // The approved root as named, with no link in its own place, and the
    // skill folder beneath its descriptor: a folder swapped for a link
    // meanwhile cannot move either of them elsewhere. A link to another
    // folder inside the root still leads there, and the skill is then named
    // by its target.
    const auto root = platform::BeneathRoot::open_without_final_link(approved_root);
    if (!root) return fail("approved root is unavailable");
    const auto relative = path_below(skill_directory, approved_root, root->path());
    if (!relative) return fail("skill directory is outside the approved root");
    // Opened relative to the root's descriptor, so the path passed on is the remainder and not the
    // full one.
    const auto folder = root->open_folder(relative->native(), platform::Links::FollowInside);
    if (!folder) return std::unexpected(skill_folder_unavailable(folder.error()));
    const std::filesystem::path& dir = folder->path();
    // The text check above ran on the requested path. A followed link may lead back to the root
    // itself, so the resolved folder is checked again and must lie strictly below.
    if (!is_within(dir, root->path()) || same_path(dir, root->path())) {
        return fail("skill directory is outside the approved root");
    }
    return load_skill_folder(*folder, dir, scope, load_instructions);
}

// Separates a path that leads out of the root from other failures to open.
SkillDiagnostics skill_folder_unavailable(const platform::IoError& error) {
    return {platform::leads_out(error) ? "skill directory is outside the approved root" : "skill directory is unavailable"};
}

std::expected<LoadedSkill, SkillDiagnostics> load_skill_folder(const platform::BeneathRoot& folder,
                                                               const std::filesystem::path& dir,
                                                               records::SkillManagementScope scope,
                                                               bool load_instructions) {
    struct stat link_status {};
    // Looks at the entry without following a link, so a link in the file's place shows up as a
    // link and fails the regular-file test below.
    if (::fstatat(folder.fd(), std::string(kManifestFileName).c_str(), &link_status, AT_SYMLINK_NOFOLLOW) != 0) {
        return fail("SKILL.md is missing");
    }
    if (!S_ISREG(link_status.st_mode)) return fail("SKILL.md must be a regular file");
    if (static_cast<std::uint64_t>(link_status.st_size) > kSkillMarkdownLimit) return fail("SKILL.md exceeds the size limit");

    auto opened = platform::open_readable_file(folder, kManifestFileName);
    if (!opened) {
        // The entry can change between the status check and the open, so the opener's own verdict
        // on the file type is reported too.
        const bool not_regular = opened.error().fault == platform::ReadableFileFault::NotRegular;
        return fail(not_regular ? "SKILL.md must be a regular file" : "SKILL.md could not be opened safely");
    }
    platform::UniqueFd fd = std::move(opened->fd);

    std::string bytes;
    if (load_instructions) {
        // One byte over the limit is allowed for, so that the size test below can notice a file
        // that grew after its status was taken.
        auto read = records::read_file_capped(std::move(fd), kSkillMarkdownLimit + 1);
        if (!read) return fail("SKILL.md could not be read");
        bytes = std::move(*read);
    } else {
        auto read = read_front_matter_lines(fd.get());
        fd.reset();
        if (!read) return fail("SKILL.md frontmatter could not be read");
        bytes = std::move(*read);
    }
    // Comes before the UTF-8 test: a cut at the cap may split a character, and the size is then
    // the right thing to report.
    if (bytes.size() > kSkillMarkdownLimit) return fail("SKILL.md exceeds the size limit");
    if (!json::is_valid_utf8(bytes)) return fail("SKILL.md is not valid UTF-8");

    auto document = parse_skill_markdown(bytes, dir, dir / kManifestFileName, load_instructions);
    if (!document) return std::unexpected(document.error());
    const std::string folder_name = dir.filename().native();
    // Compares bytes, so a folder "pdf-tools" whose manifest says "pdf" is refused. A folder name
    // that is not UTF-8 skips the comparison.
    if (json::is_valid_utf8(folder_name) && folder_name != document->manifest.name) {
        return fail("skill name must match its directory name");
    }
    // A loaded skill starts as NeedsReview with a default version, whatever its manifest says; the
    // source and the last argument both carry the folder path.
    auto entry = build_skill_catalog_entry(document->manifest, scope, records::SkillSource{records::SkillSource::Local{dir}},
                                           records::SkillVersion{}, records::SkillTrust::NeedsReview, dir);
    if (!entry) return fail("skill identity is invalid");
    return LoadedSkill{.entry = std::move(*entry), .document = std::move(*document)};
}

std::expected<records::SkillManifest, std::string> parse_skill_manifest_text(std::string_view bytes) {
    if (!json::is_valid_utf8(bytes)) return std::unexpected(std::string("SKILL.md is not UTF-8"));
    // The paths are fixed fillers for the document, which is dropped, so nothing derived from them
    // reaches the caller. There is no folder here, hence no match of name against folder name.
    auto document = parse_skill_markdown(bytes, "/skill", "/skill/SKILL.md", false);
    if (!document) {
        return std::unexpected(document.error().empty() ? std::string("invalid manifest") : document.error().front());
    }
    // A member of a local is not moved implicitly on return, so without std::move the manifest
    // would be copied.
    return std::move(document->manifest);
}

}  // namespace skills
