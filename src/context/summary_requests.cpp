/*
 * Condenses old context blocks into one structured summary by asking a model, with a size budget
 * for each request and a limit on the number of requests. Blocks are serialized, cut and packed
 * into chunks that fit, and each chunk is sent and its streamed answer read strictly; while
 * several partial summaries come back, they go round again as the next fragments. The
 * CompactionStats object is shared by all these steps: it gathers counters, carries the category
 * of the last failed attempt, and its counters also decide whether another request or a repair may
 * be made.
 */
#include "context/summary_requests.hpp"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "json/code_points.hpp"
#include "json/format.hpp"
#include "json/json.hpp"
#include "json/utf8.hpp"
#include "platform/checked_arithmetic.hpp"
#include "platform/try.hpp"

namespace context {

using platform::saturating_add;
using platform::saturating_increment;

namespace {

using Clock = std::chrono::steady_clock;
namespace event = providers::stream_event;

// Sent with every chunk because a fragment may be cut between any two characters, so the model can
// meet half of a serialized block.
constexpr std::string_view kFragmentsNote =
    "Fragments are ordered and may split a serialized context block; combine evidence cautiously.";

// Bounds one wait of a provider call: the stop token handed to the provider
// fires when the time limit passes or when the caller's cancellation does,
// and the watch remembers which. arm() starts a fresh time limit.
class WaitWatch {
public:
    enum class Outcome : std::uint8_t { None, TimedOut, Cancelled };

    // The first time limit starts here, so it also covers the call that opens the stream. If the
    // caller has already cancelled, the callback runs inside this constructor, which is why
    // on_cancel_ and timer_ are declared after the mutex, outcome and stop source they use.
    WaitWatch(std::stop_token cancel, std::chrono::milliseconds limit)
        : limit_(limit), deadline_(Clock::now() + limit),
          on_cancel_(std::move(cancel), [this] { end(Outcome::Cancelled); }),
          timer_([this](std::stop_token done) { run(done); }) {}
    WaitWatch(const WaitWatch&) = delete;
    WaitWatch& operator=(const WaitWatch&) = delete;
    ~WaitWatch() {
        // The stop request wakes the timer's wait at once; without it the join would last until
        // the time limit ran out. Joining here ends the thread while the members it uses still
        // exist.
        timer_.request_stop();
        timer_.join();
    }

    [[nodiscard]] std::stop_token token() const { return stop_.get_token(); }
    void arm() {
        const std::lock_guard lock(mutex_);
        // Moves the deadline only. An outcome already recorded stays, so a watch that has ended
        // cannot be used again.
        deadline_ = Clock::now() + limit_;
        wake_.notify_all();
    }
    [[nodiscard]] Outcome outcome() {
        const std::lock_guard lock(mutex_);
        return outcome_;
    }

private:
    void run(std::stop_token done) {
        std::unique_lock lock(mutex_);
        while (!done.stop_requested() && outcome_ == Outcome::None) {
            // The deadline is copied so that the wait can notice arm() changing it. The loop then
            // starts over with the new deadline instead of timing out on the old one.
            const auto deadline = deadline_;
            if (Clock::now() >= deadline) {
                // end() takes the same mutex, which is not recursive, so it must be released
                // first.
                lock.unlock();
                end(Outcome::TimedOut);
                return;
            }
            wake_.wait_until(lock, done, deadline, [&] { return deadline_ != deadline || outcome_ != Outcome::None; });
        }
    }
    void end(Outcome outcome) {
        {
            const std::lock_guard lock(mutex_);
            // The first cause wins: a cancellation that arrives after a timeout changes nothing,
            // and the other way round.
            if (outcome_ != Outcome::None) return;
            outcome_ = outcome;
            wake_.notify_all();
        }
        // Stop callbacks run on the thread that requests the stop. Doing this outside the lock
        // lets such a callback use the watch without a deadlock.
        stop_.request_stop();
    }

    std::chrono::milliseconds limit_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    Clock::time_point deadline_;
    Outcome outcome_ = Outcome::None;
    std::stop_source stop_;
    std::stop_callback<std::function<void()>> on_cancel_;
    std::jthread timer_;
};

// Holds a failure seen while the stream is read until the sizes and usage have been recorded. The
// category goes into the stats, the message to the caller.
struct AttemptFailure {
    std::string category;
    std::string message;
};

// Records the category and builds the error to return in one step, so the two cannot drift apart.
std::unexpected<std::string> fail(CompactionStats& stats, std::string_view category, std::string_view message) {
    stats.model_summary_failure_category = std::string(category);
    return std::unexpected(std::string(message));
}

void start_attempt(CompactionStats& stats) {
    stats.model_summary_contract_version = 1;
    stats.model_summary_response_format = "prompt_only";
}

// The name a finish reason other than "stop" is recorded under.
std::string_view mapped_finish_reason(std::string_view reason) {
    // Returns the literal from the list rather than the argument, so the result does not depend on
    // the lifetime of the event's text.
    for (std::string_view known : {"length", "tool_calls", "function_call", "content_filter"}) {
        if (reason == known) return known;
    }
    return "other";
}

// Each piece becomes a JSON string inside this object, and the object becomes a string again when
// the message is serialized. piece_size counts this double quoting, so a change of layout here
// must be matched there.
std::string summary_user_content(const std::vector<std::string>& chunk) {
    json::Writer w(json::Layout::Compact);
    w.begin_object();
    w.key("historical_context_fragments");
    w.begin_array();
    for (const std::string& piece : chunk) w.string(piece);
    w.end_array();
    w.key("note");
    w.string(kFragmentsNote);
    w.end_object();
    return w.take();
}

// The bytes and characters of a summary request's text, or of what a
// piece adds to it.
struct TextSize {
    std::uint64_t bytes = 0;
    std::uint64_t characters = 0;

    TextSize& operator+=(const TextSize& other) {
        bytes += other.bytes;
        characters += other.characters;
        return *this;
    }
};

// Measures the messages as a JSON array, brackets and comma included, in both bytes and code
// points, because the budget limits the two separately.
TextSize text_size(const std::vector<providers::ProviderMessage>& messages) {
    std::string text = "[";
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (i > 0) text += ',';
        text += messages[i].serialize();
    }
    text += ']';
    return TextSize{.bytes = text.size(), .characters = json::count_code_points(text)};
}

SummaryRequestFit fit_of(const TextSize& size, const ContextBudget& budget) {
    // Estimates one token per 3.5 characters, rounded down but at least 1: 7000 characters give
    // 2000 tokens, and 3 characters give 1. Both limits are inclusive.
    const std::uint64_t tokens = std::max<std::uint64_t>(1, size.characters * 10 / 35);
    return SummaryRequestFit{
        .fits = tokens <= budget.max_estimated_tokens && size.bytes <= budget.max_serialized_bytes,
        .estimated_tokens = tokens,
    };
}

// What a piece adds to the request: it is a string in the user message's
// JSON text, which the request writes as a string again. Escapes stand for
// ASCII bytes with ASCII bytes, so each byte they add is one character.
TextSize piece_size(std::string_view piece, std::uint64_t characters) {
    // Less the outer quotes: those are the user message's content's own.
    const std::uint64_t bytes = json::twice_quoted_size(piece) - 2;
    // For the three bytes a"b, the first quoting gives 6 bytes and the second 12; less the outer
    // quotes that is 10 bytes, and 3 + (10 - 3) = 10 characters. A two-byte letter adds 6 bytes
    // but 1 + 4 = 5 characters.
    return TextSize{.bytes = bytes, .characters = characters + (bytes - piece.size())};
}

// What an empty piece adds: its quotes, written as \" each.
constexpr std::uint64_t kEmptyPieceBytes = 4;

// The comma between two pieces of a chunk.
constexpr TextSize kPieceSeparator{.bytes = 1, .characters = 1};

// Whether a chunk of pieces fits one request, from its pieces' sizes: the
// request without any piece is measured once, and a chunk is that plus its
// pieces and the commas between them, so no request is written to find out.
class ChunkFit {
public:
    // Keeps a reference to the budget, which must outlive this object. The empty request already
    // includes the array brackets and the note, so pieces and commas are all that a chunk adds.
    explicit ChunkFit(const ContextBudget& budget) : budget_(budget), empty_(text_size(build_summary_request({}))) {}

    // `pieces` is the size of the chunk's pieces with their commas.
    [[nodiscard]] bool fits(const TextSize& pieces) const {
        TextSize whole = empty_;
        whole += pieces;
        return fit_of(whole, budget_).fits;
    }

private:
    const ContextBudget& budget_;
    TextSize empty_;
};

struct SizedPiece {
    std::string text;
    TextSize size;
};

}  // namespace

// The system message must stay first, since a repair attempt replaces the content of messages[0].
std::vector<providers::ProviderMessage> build_summary_request(const std::vector<std::string>& chunk) {
    std::vector<providers::ProviderMessage> messages(2);
    messages[0].role = records::MessageRole::System;
    messages[0].content = std::string(kSummaryInstruction);
    messages[1].role = records::MessageRole::User;
    messages[1].content = summary_user_content(chunk);
    return messages;
}

// Measures the request as really written, while ChunkFit reaches the same figure by adding up
// sizes.
SummaryRequestFit summary_request_fits(const std::vector<providers::ProviderMessage>& messages,
                                       const ContextBudget& budget) {
    return fit_of(text_size(messages), budget);
}

// Cuts fragments until each piece fits a request alone, then packs neighbouring pieces into chunks
// without changing their order. No fragments give no chunks; one piece that cannot be made to fit
// fails the whole split.
std::expected<std::vector<std::vector<std::string>>, std::string> split_history_to_budget(
    std::vector<std::string> fragments, const ContextBudget& budget) {
    // Each piece is measured once, as it is cut; a chunk is judged from the
    // sizes of its pieces, never by writing the request it would make.
    const ChunkFit chunk_fit(budget);
    std::vector<SizedPiece> pieces;
    for (std::string& fragment : fragments) {
        // A piece on the stack, with the number of its characters.
        struct Uncut {
            SizedPiece piece;
            std::uint64_t characters;
        };
        const std::uint64_t characters = json::count_code_points(fragment);
        const TextSize size = piece_size(fragment, characters);
        std::vector<Uncut> stack;
        stack.push_back({{std::move(fragment), size}, characters});
        while (!stack.empty()) {
            auto [piece, n] = std::move(stack.back());
            stack.pop_back();
            if (chunk_fit.fits(piece.size)) {
                pieces.push_back(std::move(piece));
                continue;
            }
            // A single character, or an empty fragment, cannot be cut further, so the fixed part
            // of the request leaves no room for it. From two characters up both halves are
            // non-empty, which makes the cutting end.
            if (n < 2) return std::unexpected(std::string("summary prompt overhead exceeds the configured context budget"));
            // A cut between two characters splits the count and the added
            // escapes exactly, so only the head is measured.
            const std::size_t cut = json::code_point_offset(piece.text, n / 2);
            std::string head = piece.text.substr(0, cut);
            const TextSize head_size = piece_size(head, n / 2);
            // The halves share the old text but each needs its own quotes, so one pair is added
            // back. For abcd the piece is 8 bytes and the head ab is 6, which leaves 8 - 6 + 4 = 6
            // for cd.
            const TextSize tail_size{.bytes = piece.size.bytes - head_size.bytes + kEmptyPieceBytes,
                                     .characters = piece.size.characters - head_size.characters + kEmptyPieceBytes};
            piece.text.erase(0, cut);
            // The tail goes on the stack before the head, so the head is taken next and the pieces
            // come out in reading order. Five characters split into a head of 2 and a tail of 3.
            stack.push_back({{std::move(piece.text), tail_size}, n - n / 2});
            stack.push_back({{std::move(head), head_size}, n / 2});
        }
    }

    std::vector<std::vector<std::string>> chunks;
    std::vector<std::string> current;
    TextSize current_size;
    for (SizedPiece& piece : pieces) {
        TextSize with = piece.size;
        if (!current.empty()) {
            with += current_size;
            with += kPieceSeparator;
        }
        // The first piece of a chunk needs no test, as it was already found to fit alone. Later
        // ones are judged together with the chunk so far and one comma.
        if (current.empty() || chunk_fit.fits(with)) {
            current.push_back(std::move(piece.text));
            current_size = with;
            continue;
        }
        chunks.push_back(std::move(current));
        current = {std::move(piece.text)};
        // The piece opens a new chunk, so its size is taken without the comma counted in the
        // failed test.
        current_size = piece.size;
    }
    if (!current.empty()) chunks.push_back(std::move(current));
    return chunks;
}

std::expected<StructuredContextSummary, std::string> request_context_summary(const std::vector<std::string>& chunk,
                                                                            const ContextBudget& budget,
                                                                            const SummaryRequestContext& request,
                                                                            bool repair, CompactionStats& stats) {
    start_attempt(stats);
    // The stats outlive one attempt, so what an earlier attempt left is cleared; otherwise a
    // success could still carry an old failure category.
    stats.model_summary_failure_category.reset();
    stats.model_summary_schema_field.reset();
    stats.model_summary_finish_reason.reset();

    std::vector<providers::ProviderMessage> messages = build_summary_request(chunk);
    if (repair) messages[0].content = summary_repair_instruction();

    const auto capabilities = request.provider.model_capabilities();
    providers::ProviderRequest provider_request;
    provider_request.model = request.provider.effective_model_id(request.model_id);
    provider_request.reasoning = request.reasoning;
    provider_request.max_tokens = capabilities ? capabilities->max_output_tokens : std::nullopt;
    provider_request.context_window_tokens = capabilities ? capabilities->context_window_tokens : std::nullopt;
    provider_request.max_input_tokens = budget.max_estimated_tokens;
    provider_request.max_request_bytes = budget.max_serialized_bytes;
    provider_request.session_id = request.session_id;

    // Checked again although the chunk was packed to fit, because a repair swaps in a different
    // system message from the one the packing measured. A request blocked here is not counted as
    // sent.
    if (!summary_request_fits(messages, budget).fits) {
        saturating_increment(stats.model_summary_locally_blocked_requests);
        return fail(stats, "request_budget", "summary request exceeds the configured context budget");
    }
    if (request.cancel.stop_requested()) return fail(stats, "cancelled", "context summarization was cancelled");
    provider_request.messages = std::move(messages);

    // Counted before the call, so a request that fails or times out still uses up part of the
    // request limit.
    saturating_increment(stats.model_summary_requests);
    WaitWatch watch(request.cancel, request.time_limit);
    auto stream = request.provider.stream_chat(std::move(provider_request), watch.token());
    // The watch is asked before the stream is looked at, because a call stopped by its token may
    // come back as a plain error and would then be reported as a provider error.
    switch (watch.outcome()) {
        case WaitWatch::Outcome::TimedOut:
            return fail(stats, "timeout", "summary provider timed out before responding");
        case WaitWatch::Outcome::Cancelled:
            return fail(stats, "cancelled", "context summarization was cancelled");
        case WaitWatch::Outcome::None:
            break;
    }
    if (!stream) return fail(stats, "provider_error", "summary provider request failed");

    std::string answer;
    std::optional<records::DetailedUsage> usage;
    std::optional<AttemptFailure> finish_failure;
    std::optional<AttemptFailure> stream_failure;
    bool completed = false;
    for (;;) {
        // Each item gets a fresh time limit, so the limit bounds the silence between items and not
        // the length of the whole answer.
        watch.arm();
        std::optional<providers::StreamItem> item = stream->next();
        if (const auto outcome = watch.outcome(); outcome != WaitWatch::Outcome::None) {
            // This return skips the tally after the loop, so the bytes received so far are added
            // here.
            stats.model_summary_output_bytes = saturating_add(stats.model_summary_output_bytes, answer.size());
            if (outcome == WaitWatch::Outcome::TimedOut) {
                return fail(stats, "timeout", "summary provider response timed out");
            }
            return fail(stats, "cancelled", "context summarization was cancelled");
        }
        if (!item) break;
        if (!item->has_value()) {
            stream_failure = AttemptFailure{"provider_error", "summary provider stream failed"};
            break;
        }
        bool stop_reading = false;
        std::visit(
            [&](const auto& e) {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, event::TextDelta>) {
                    answer += e.text;
                } else if constexpr (std::is_same_v<E, event::ToolCallStarted> ||
                                     std::is_same_v<E, event::ToolCallNameDelta> ||
                                     std::is_same_v<E, event::ToolCallArgumentsDelta> ||
                                     std::is_same_v<E, event::ToolCallCompleted>) {
                    stream_failure = AttemptFailure{"tool_call", "summary model returned a tool call"};
                    // Reading ends at the first sign of a tool call, so a usage report that would
                    // follow it is not collected.
                    stop_reading = true;
                } else if constexpr (std::is_same_v<E, event::ProviderRequestId>) {
                    stats.model_summary_request_ids.push_back(e.id);
                } else if constexpr (std::is_same_v<E, event::FinishReason>) {
                    if (e.reason == "stop") {
                        // The first failing reason is kept: a later "stop" does not clear it,
                        // while a failing reason after a "stop" replaces it. Reading goes on in
                        // both cases, so usage sent afterwards still counts.
                        if (!finish_failure) stats.model_summary_finish_reason = "stop";
                    } else if (!finish_failure) {
                        const std::string_view mapped = mapped_finish_reason(e.reason);
                        if (mapped == "length") {
                            finish_failure = AttemptFailure{"truncated_output",
                                                            "summary provider stopped at its output length limit"};
                        } else if (mapped == "other") {
                            finish_failure = AttemptFailure{"finish_reason",
                                                            "summary provider returned an unsupported finish reason"};
                        } else {
                            finish_failure = AttemptFailure{"finish_reason",
                                                            "summary provider returned a non-success finish reason"};
                        }
                        stats.model_summary_finish_reason = std::string(mapped);
                    }
                } else if constexpr (std::is_same_v<E, event::Usage>) {
                    // A later report replaces an earlier one, and only the last is added to the
                    // totals after the loop.
                    usage = e.usage;
                } else if constexpr (std::is_same_v<E, event::Done>) {
                    // Reading continues until the stream itself ends, so a repeated Done must not
                    // count the generation twice.
                    if (!completed) saturating_increment(stats.model_summary_completed_generations);
                    completed = true;
                }
                // Reasoning deltas are not part of the answer.
            },
            **item);
        if (stop_reading) break;
    }

    stats.model_summary_output_bytes = saturating_add(stats.model_summary_output_bytes, answer.size());
    if (usage) {
        platform::add_reported(stats.model_summary_input_tokens, usage->prompt_tokens);
        platform::add_reported(stats.model_summary_output_tokens, usage->completion_tokens);
        platform::add_reported(stats.model_summary_cached_tokens, usage->cached_prompt_tokens);
        platform::add_reported(stats.model_summary_reasoning_tokens, usage->reasoning_tokens);
    }
    // The finish reason comes before a stream error: an answer cut at its length limit whose
    // stream then breaks is reported as truncated_output, not provider_error.
    if (finish_failure) return fail(stats, finish_failure->category, finish_failure->message);
    if (stream_failure) return fail(stats, stream_failure->category, stream_failure->message);
    // Without a Done event the answer is refused even if its text would parse, since nothing shows
    // that it is whole.
    if (!completed) {
        return fail(stats, answer.empty() ? "incomplete_stream" : "truncated_output",
                    "summary provider stream ended without completion");
    }
    auto summary = parse_structured_summary(answer);
    if (!summary) {
        // The parser returns only a message, so the answer is examined again to find the category,
        // which decides whether summarize_context_history tries a repair.
        stats.model_summary_failure_category = std::string(summary_failure_category_name(classify_summary_failure(answer)));
        stats.model_summary_schema_field = find_missing_summary_field(answer);
        return std::unexpected(std::move(summary.error()));
    }
    // The payload differs from the trimmed answer when a code fence was taken off, so this counts
    // accepted answers that came wrapped.
    if (extract_json_payload(answer) != json::trim_unicode_space(answer)) {
        saturating_increment(stats.model_summary_wrappers_removed);
    }
    return std::move(*summary);
}

// Works in rounds: every chunk yields one partial summary, and the partials become the fragments
// of the next round. The request limit is compared with the count in stats, so requests already
// recorded there use it up too.
std::expected<StructuredContextSummary, std::string> summarize_context_history(
    const std::vector<records::ContextBlock>& blocks, const ContextBudget& budget,
    const SummaryRequestContext& request, std::uint32_t request_limit, CompactionStats& stats) {
    start_attempt(stats);
    const std::vector<std::size_t> indices = summarizable_history_indices(blocks);
    if (indices.empty()) return std::unexpected(std::string("there is no historical conversation content to summarize"));

    std::vector<std::string> fragments;
    fragments.reserve(indices.size());
    for (std::size_t index : indices) fragments.push_back(blocks[index].serialize());

    for (;;) {
        // Taken before the fragments are moved away and before any are cut, for the convergence
        // test at the end of the round.
        const std::size_t fragment_count = fragments.size();
        auto chunks = split_history_to_budget(std::move(fragments), budget);
        if (!chunks) {
            saturating_increment(stats.model_summary_locally_blocked_requests);
            return fail(stats, "request_budget", chunks.error());
        }
        std::vector<std::string> partials;
        for (const std::vector<std::string>& chunk : *chunks) {
            if (stats.model_summary_requests >= request_limit) {
                saturating_increment(stats.model_summary_locally_blocked_requests);
                return fail(stats, "request_budget", "model summary would exceed the remaining summary request budget");
            }
            auto summary = request_context_summary(chunk, budget, request, /*repair=*/false, stats);
            // One repair is allowed for the whole run, not for each chunk, and only for an answer
            // that arrived in the wrong form. With a limit of 3 and two chunks, a bad first answer
            // and its repair use 2 requests and the second chunk the third, leaving none for a
            // merging round.
            if (!summary && is_summary_format_failure(stats.model_summary_failure_category) &&
                stats.model_summary_format_retries == 0 && stats.model_summary_requests < request_limit) {
                // Saved before the repair call, which resets the category.
                stats.model_summary_failure_history.push_back(*stats.model_summary_failure_category);
                stats.model_summary_rejected = true;
                saturating_increment(stats.model_summary_format_retries);
                summary = request_context_summary(chunk, budget, request, /*repair=*/true, stats);
            }
            partials.push_back(VEZ_TRY(std::move(summary)).to_json_string());
        }
        if (partials.size() == 1) {
            auto restored = json::parse<StructuredContextSummary>(partials.front());
            if (!restored) return std::unexpected("could not restore structured summary: " + restored.error().to_string());
            return std::move(*restored);
        }
        // A further round is worth making only if the list got shorter: 10 fragments that give 3
        // partials go on, but 3 that give 3 stop here. This keeps the loop finite, as each round
        // must begin with fewer fragments than the last.
        if (partials.size() >= fragment_count) {
            return std::unexpected(std::string("summary map/reduce did not converge to a smaller context"));
        }
        fragments = std::move(partials);
    }
}

}  // namespace context
