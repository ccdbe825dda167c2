// Feeds arbitrary bytes to the JSON text reader, both to the generic value
// reader and to a declared record, and checks that whatever the reader
// accepts survives a trip through the writer (compact and pretty) unchanged.
// Any mismatch aborts, so libFuzzer keeps the input as a crash artifact.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "json/string_or_strings.hpp"
#include "protocol/message.hpp"

// Passes one input through three readers in turn: the generic value reader, the protocol line
// parser and the record reader for Sample. Text a reader accepts goes to that reader's round-trip
// check and refused text to check_position, and a broken check ends the process through fail().
// The value step must come before the record step, because check_record also compares the record
// read from text with one read from the generic value. Sample, Owner and Shade, with their
// schemas, supply the record side with a mix of required, optional, defaulted, nested and enum
// fields.
extern "C" void vez_fuzz_reset_edges();

namespace fuzz {

enum class Shade { Light, Dark, System };

struct Owner {
    std::string name;
    std::optional<json::usize> age;
    friend bool operator==(const Owner&, const Owner&) = default;
};

struct Sample {
    std::string title;
    std::optional<unsigned long> count;
    std::optional<int> delta;
    std::vector<std::string> tags;
    Owner owner;
    Shade shade = Shade::Light;
    std::optional<double> ratio;
    json::StringOrStrings aliases;
    std::map<std::string, long> limits;
    json::Value extra;
    // Memberwise equality is what the record round trips are judged by, so a new member joins the
    // comparison by itself. A NaN in ratio would count as a mismatch even against itself, while
    // 0.0 and -0.0 count as equal.
    friend bool operator==(const Sample&, const Sample&) = default;
};

}  // namespace fuzz

template <>
struct json::EnumSchema<fuzz::Shade> {
    // Four names for three values: "auto" and "system" both stand for System. The round trip
    // compares enum values, so an input with "auto" may be written back as either name.
    static constexpr std::array<json::EnumName<fuzz::Shade>, 4> names{{
        {"light", fuzz::Shade::Light},
        {"dark", fuzz::Shade::Dark},
        {"system", fuzz::Shade::System},
        {"auto", fuzz::Shade::System, true},
    }};
};

template <>
struct json::Schema<fuzz::Owner> {
    using T = fuzz::Owner;
    static constexpr std::string_view name = "Owner";
    static constexpr bool deny_unknown = true;
    static inline const auto fields = std::make_tuple(json::required("name", &T::name).alias("login"),
                                                      json::optional("age", &T::age).omit_if_absent());
};

template <>
struct json::Schema<fuzz::Sample> {
    using T = fuzz::Sample;
    static constexpr std::string_view name = "Sample";
    // A member of Sample missing from this tuple would keep its default on both sides of each
    // comparison, so the round trips would pass without testing it.
    static inline const auto fields = std::make_tuple(
        json::required("title", &T::title), json::optional("count", &T::count),
        json::optional("delta", &T::delta).omit_if_absent(), json::defaulted("tags", &T::tags).omit_if_empty(),
        json::required("owner", &T::owner), json::defaulted("shade", &T::shade, fuzz::Shade::Light),
        json::optional("ratio", &T::ratio), json::defaulted("aliases", &T::aliases),
        json::defaulted("limits", &T::limits).omit_if_empty(), json::defaulted("extra", &T::extra));
};

namespace fuzz {
namespace {

// Must not return: callers dereference a result right after the test that calls this. The views
// carry no terminating zero, hence the explicit lengths; %.*s still stops at a zero byte, so the
// printed input can be shorter than the real one.
[[noreturn]] void fail(const char* what, std::string_view input, std::string_view written = {}) {
    std::fprintf(stderr, "json_text_fuzz: %s\n  input:   %.*s\n  written: %.*s\n", what,
                 static_cast<int>(input.size()), input.data(), static_cast<int>(written.size()), written.data());
    std::abort();
}

// A refusal must point inside the text: lines and columns count from the
// text's own bytes.
void check_position(const json::Error& error, std::string_view text) {
    if (!error.position) fail("a text refusal has no position", text);
    std::size_t lines = 1;
    for (char c : text) lines += c == '\n';
    if (error.position->line < 1 || error.position->line > lines || error.position->column > text.size()) {
        fail(("position out of range: " + error.to_string()).c_str(), text);
    }
    if (error.message.empty()) fail("a refusal with an empty message", text);
}

// A protocol line that reads is written back in the system's own form; that
// form must read again as the same message.
void check_protocol_line(std::string_view text, const protocol::ProtocolMessage& message) {
    const std::string written = message.serialize();
    auto again = protocol::parse_protocol_message(written);
    if (!again) fail(("a written protocol line does not read back: " + again.error().to_string()).c_str(), text, written);
    // Messages are compared through their serialised bytes, not member by member.
    if (again->serialize() != written) fail("a protocol line reads back as a different message", text, written);
}

void check_value(std::string_view text, const json::Value& value) {
    const std::string compact = json::write_compact(value);
    auto again = json::parse_value(compact);
    if (!again) fail(("compact output does not read back: " + again.error().to_string()).c_str(), text, compact);
    if (!(*again == value)) fail("compact output reads back as a different value", text, compact);
    // Equal values could still be written as different bytes, so the second writing must also
    // match the first.
    if (json::write_compact(*again) != compact) fail("writing is not stable", text, compact);

    const std::string pretty = json::write_pretty(value);
    auto from_pretty = json::parse_value(pretty);
    if (!from_pretty) fail(("pretty output does not read back: " + from_pretty.error().to_string()).c_str(), text, pretty);
    if (!(*from_pretty == value)) fail("pretty output reads back as a different value", text, pretty);
}

// `generic` is the value read from the same text, or null when the value reader refused it; null
// here is itself a failure.
void check_record(std::string_view text, const Sample& record, const json::Value* generic) {
    const std::string compact = json::write_compact(record);
    auto again = json::parse<Sample>(compact);
    if (!again) fail(("compact record does not read back: " + again.error().to_string()).c_str(), text, compact);
    if (!(*again == record)) fail("compact record reads back different", text, compact);

    const std::string pretty = json::write_pretty(record);
    auto from_pretty = json::parse<Sample>(pretty);
    if (!from_pretty) fail(("pretty record does not read back: " + from_pretty.error().to_string()).c_str(), text, pretty);
    if (!(*from_pretty == record)) fail("pretty record reads back different", text, pretty);

    // The value road over the same document must agree with the text road.
    if (generic == nullptr) fail("the record road accepted text the value reader refuses", text);
    // Reads from the original input's value, not from rewritten output, so both roads start from
    // the same keys and spellings.
    auto via_value = json::read<Sample>(*generic);
    if (!via_value) fail(("the value road refuses what the text road accepted: " + via_value.error().message).c_str(), text);
    if (!(*via_value == record)) fail("the value road reads a different record", text);
    // Goes from record to value and back with no text between, which tests to_value apart from the
    // writer.
    auto via_to_value = json::read<Sample>(json::to_value(record));
    if (!via_to_value || !(*via_to_value == record)) fail("to_value does not read back", text, compact);
}

}  // namespace
}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vez_fuzz_reset_edges();
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto value = json::parse_value(text);
    if (value) {
        fuzz::check_value(text, *value);
    } else {
        fuzz::check_position(value.error(), text);
    }

    auto line = protocol::parse_protocol_message(text);
    if (line) {
        fuzz::check_protocol_line(text, *line);
    } else {
        fuzz::check_position(line.error(), text);
    }

    auto record = json::parse<fuzz::Sample>(text);
    if (record) {
        // The pointer refers into `value`, which outlives the call.
        fuzz::check_record(text, *record, value ? &*value : nullptr);
    } else {
        fuzz::check_position(record.error(), text);
    }
    return 0;
}
