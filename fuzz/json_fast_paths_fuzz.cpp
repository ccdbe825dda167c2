// Holds the JSON fast paths to their promises against the strict reader,
// on arbitrary bytes and on mutations of the journal writer's own lines:
//
// - the quick first pass (json::Skimmer) says yes only where the strict
//   reader reads the same text to the same end, as the same value (the same
//   text, the same integer), containers no deeper than it was allowed and
//   without the key it was told to watch for; and a reader's skip that
//   tries the skim first judges a text as the strict reader does;
// - a compact length n (json::compact_form_length) is where the strict
//   reader ends, and writing what it read gives exactly those n bytes;
// - a journal line whose head the line-kind scanner reads, and that the
//   strict reader reads as a record, has the same kind, session, turn and
//   the other fields before the payload, and its payload where the scanner
//   says; where the skim is sure of the whole line, the strict reader
//   reads it.
//
// Any broken promise aborts, so libFuzzer keeps the input as a crash
// artifact.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "json/compact_form.hpp"
#include "json/json.hpp"
#include "json/lexical.hpp"
#include "json/skim.hpp"
#include "records/session_records.hpp"
#include "session/line_kind.hpp"

extern "C" void vez_fuzz_reset_edges();

namespace {

[[noreturn]] void fail(const char* what, std::string_view input, std::string_view detail = {}) {
    std::fprintf(stderr, "json_fast_paths_fuzz: %s\n  input:  %.*s\n  detail: %.*s\n", what,
                 static_cast<int>(input.size()), input.data(), static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// How deep containers nest in a value: 0 for a scalar.
int nesting(const json::Value& v) {
    int deepest = 0;
    if (v.is_array()) {
        for (const json::Value& item : v.as_array()) deepest = std::max(deepest, nesting(item));
        return deepest + 1;
    }
    if (v.is_object()) {
        for (const auto& [key, member] : v.as_object()) deepest = std::max(deepest, nesting(member));
        return deepest + 1;
    }
    return 0;
}

bool has_key(const json::Value& v, std::string_view key) {
    if (v.is_array()) {
        return std::any_of(v.as_array().begin(), v.as_array().end(),
                           [&](const json::Value& item) { return has_key(item, key); });
    }
    if (v.is_object()) {
        for (const auto& [name, member] : v.as_object()) {
            if (name == key || has_key(member, key)) return true;
        }
    }
    return false;
}

// The value at the start of `text` as the strict reader reads it, and where
// it ends; nothing when the reader refuses it.
struct Strict {
    json::Value value;
    std::size_t end = 0;
};
std::optional<Strict> strict_value(std::string_view text) {
    json::TextReader r(text);
    Strict s;
    if (!r.parse_value(s.value)) return std::nullopt;
    s.end = r.offset();
    return s;
}

// The whole text read strictly as a value, with its verdict's wording.
std::string strict_verdict(std::string_view text) {
    auto v = json::parse_value(text);
    return v ? std::string("ok") : v.error().to_string();
}

void check_skim(std::string_view text, std::string_view watched, int depth) {
    json::Skimmer s(text);
    if (s.value(watched, depth)) {
        const std::size_t end = text.size() - s.left();
        const std::optional<Strict> strict = strict_value(text);
        if (!strict) fail("the skim is sure of a value the strict reader refuses", text);
        if (strict->end != end) fail("the skim ends a value elsewhere than the strict reader", text);
        if (nesting(strict->value) > depth) fail("the skim is sure of a value nested deeper than allowed", text);
        if (!watched.empty() && has_key(strict->value, watched)) {
            fail("the skim is sure of a value holding the watched key", text, watched);
        }
        if (s.end() && !json::parse_value(text)) fail("the skim is sure of a whole text the strict reader refuses", text);
    }

    json::Skimmer str(text);
    std::string_view plain;
    if (str.plain_string(plain)) {
        json::TextReader r(text);
        std::string read;
        if (!r.parse_string(read)) fail("the skim is sure of a string the strict reader refuses", text);
        if (read != plain) fail("the skim reads a string as other text", text, read);
        if (r.offset() != text.size() - str.left()) fail("the skim ends a string elsewhere", text);
    }

    json::Skimmer number(text);
    std::uint64_t u = 0;
    if (number.u64(u)) {
        json::TextReader r(text);
        json::Number n;
        if (!r.parse_number(n)) fail("the skim is sure of an integer the strict reader refuses", text);
        if (n.kind != json::Kind::U64 || n.u != u) fail("the skim reads an integer as another number", text);
        if (r.offset() != text.size() - number.left()) fail("the skim ends an integer elsewhere", text);
    }

    // A skip that tries the skim first judges as the strict reader does,
    // in the same words at the same place.
    json::TextReader r(text);
    const bool skipped = r.skip_value() && r.finish();
    const std::string verdict = skipped ? std::string("ok") : r.take_error().to_string();
    const std::string strict = strict_verdict(text);
    if (verdict != strict) fail("a skip judges a text otherwise than the strict reader", text, verdict + " / " + strict);
}

void check_compact(std::string_view text, int depth) {
    const std::size_t n = json::compact_form_length(text, depth);
    if (n == 0) return;
    const std::optional<Strict> strict = strict_value(text);
    if (!strict) fail("a compact length for a value the strict reader refuses", text);
    if (strict->end != n) fail("a compact length other than where the strict reader ends", text);
    if (nesting(strict->value) > depth) fail("a compact length for a value nested deeper than allowed", text);
    const std::string written = json::write_compact(strict->value);
    if (written != text.substr(0, n)) fail("a compact length for bytes the writer writes otherwise", text, written);
}

void check_line(std::string_view line) {
    const auto event = json::parse<records::SessionEvent>(line);

    if (const std::optional<std::string_view> kind = session::written_event_kind(line)) {
        if (event && event->event_kind != *kind) fail("the line kind differs from the strict reader's", line, *kind);
    }

    const std::optional<session::WrittenHead> head = session::skim_written_head(line);
    if (!head) return;
    const std::optional<session::WrittenHeader> header = session::written_event_header(line);
    if (!header || header->kind != head->event_kind || header->turn_id != head->turn_id) {
        fail("the line header differs from the line head", line);
    }
    // Sure of the whole line: the payload and the closing brace skimmed.
    json::Skimmer rest(line.substr(head->payload_offset));
    const bool sure = rest.value() && rest.literal("}") && rest.end();
    if (sure && !event) fail(("the skim is sure of a line the strict reader refuses: " + event.error().to_string()).c_str(), line);
    if (!event) return;
    if (event->seq_num != head->seq_num || event->format_version != head->format_version ||
        event->event_kind != head->event_kind || event->session_id != head->session_id ||
        event->turn_id != (head->turn_id ? std::optional<std::string>(*head->turn_id) : std::nullopt) ||
        event->timestamp != head->timestamp) {
        fail("the line head differs from the strict reader's record", line);
    }
    // The payload stands where the head says: read there, one level into
    // the record, it is the record's payload.
    json::TextReader r(line);
    json::Value payload;
    if (!r.enter()) fail("the record's level is refused", line);
    r.skip_to(head->payload_offset);
    if (!r.parse_value(payload) || !(payload == event->payload)) fail("the payload is not where the line head says", line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vez_fuzz_reset_edges();
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // The full allowance, and a small one the input's length picks, so that
    // the depth limits are met as often as the rest.
    const int small = static_cast<int>(size % 5);
    check_skim(text, {}, json::Skimmer::kMaxDepth);
    check_skim(text, "name", small);
    check_compact(text, json::lexical::containers_left(json::lexical::kDepthBudget));
    check_compact(text, small);
    check_line(text);
    return 0;
}
