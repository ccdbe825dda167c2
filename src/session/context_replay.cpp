#include "session/context_replay.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <variant>

#include "json/json.hpp"
#include "records/steering_text.hpp"
#include "session/event_kinds.hpp"

namespace session {

namespace {

using records::ContextBlock;
using records::SessionEvent;

ContextBlock user_message(std::string text) {
    return ContextBlock{ContextBlock::UserMessage{.content = std::move(text), .parts = {}}};
}

bool has_user_message(const std::vector<ContextBlock>& blocks, std::string_view text) {
    return std::any_of(blocks.begin(), blocks.end(), [&](const ContextBlock& b) {
        const auto* message = std::get_if<ContextBlock::UserMessage>(&b.kind);
        return message != nullptr && message->content == text;
    });
}

// An error among the observations raises the exchange's priority, so that
// compaction keeps the failure the model must still react to.
ContextBlock tool_exchange(std::vector<records::AssistantToolCall> calls,
                           std::vector<records::SingleToolObservation> observations) {
    const bool any_error = std::any_of(observations.begin(), observations.end(),
                                       [](const records::SingleToolObservation& o) { return o.is_error; });
    return ContextBlock{ContextBlock::ToolExchange{
        .assistant_calls = std::move(calls),
        .observations = std::move(observations),
        .priority = any_error ? records::ContextPriority::High : records::ContextPriority::Normal,
    }};
}

// Reads T from a payload member, which is consumed: a tool result can be
// most of a journal's bytes, and a copy of its tree doubled what the
// restore allocated.
template <class T>
std::optional<T> take_as(json::Value* v) {
    if (v == nullptr) return std::nullopt;
    auto read = json::read<T>(std::move(*v));
    if (!read) return std::nullopt;
    return std::move(*read);
}

json::Value* member(SessionEvent& e, std::string_view key) {
    json::Object* payload = e.payload.if_object();
    return payload == nullptr ? nullptr : payload->find(key);
}

std::string* text_member(SessionEvent& e) {
    json::Value* text = member(e, "text");
    return text != nullptr && text->is_string() ? &text->as_string() : nullptr;
}

}  // namespace

bool builds_context(std::string_view kind) {
    return kind == conversation_event::kUserMessage || kind == conversation_event::kAssistantResponse ||
           kind == conversation_event::kAssistantMessage || kind == conversation_event::kToolExchange ||
           kind == steer_event::kAccepted || kind == context_event::kCompacted;
}

ContextReplay::ContextReplay(std::span<const SessionEvent> ahead, const TurnAdmissions& admissions)
    : admissions_(&admissions) {
    collect_steering(ahead);
}

std::optional<ContextReplay::Replacement> ContextReplay::replacement(const SessionEvent& e) {
    if (e.event_kind != context_event::kCompacted) return std::nullopt;
    if (const json::Value* saved = e.payload.find("context_blocks")) {
        auto read = json::read<std::vector<ContextBlock>>(*saved);
        if (!read) return std::nullopt;
        return Replacement{.blocks = std::move(*read), .legacy = false};
    }
    if (e.payload.find_string("summary") == nullptr) return std::nullopt;
    return Replacement{.blocks = std::nullopt, .legacy = true};
}

void ContextReplay::apply_replacing(SessionEvent& e, Replacement replacing, std::vector<ContextBlock>& blocks) {
    if (replacing.legacy) {
        std::vector<std::uint64_t> unused;
        apply_checkpoint(e, blocks, unused);
        return;
    }
    take_saved_blocks(std::move(*replacing.blocks), blocks);
}

void ContextReplay::skip_to(std::span<const SessionEvent> ahead, std::span<const std::size_t> ahead_lines,
                            std::size_t checkpoint_line) {
    for (std::size_t i = 0; i < ahead.size() && ahead_lines[i] < checkpoint_line; ++i) {
        if (ahead[i].event_kind != steer_event::kAccepted) continue;
        if (const std::string* steer_id = ahead[i].payload.find_string("steer_id")) (void)note_replayed(*steer_id);
    }
}

void ContextReplay::apply(SessionEvent&& e, std::vector<ContextBlock>& blocks, std::vector<std::uint64_t>& malformed,
                          const WrittenResults* written, const JournalLine* line) {
    const std::string_view kind = e.event_kind;
    if (kind == conversation_event::kUserMessage) {
        if (e.turn_id && admissions_ != nullptr && !admissions_->admitted(*e.turn_id)) return;
        std::string* text = text_member(e);
        if (text == nullptr) return;
        if (e.turn_id && admissions_ == nullptr) {
            undecided_.push_back(Undecided{.block = blocks.size(), .steering = false, .id = std::move(*e.turn_id)});
        }
        blocks.push_back(user_message(std::move(*text)));
    } else if (kind == conversation_event::kAssistantResponse || kind == conversation_event::kAssistantMessage) {
        if (std::string* text = text_member(e)) {
            blocks.push_back(ContextBlock{ContextBlock::AssistantResponse{.text = std::move(*text)}});
        }
    } else if (kind == conversation_event::kToolExchange) {
        auto calls = take_as<std::vector<records::AssistantToolCall>>(member(e, "assistant_calls"));
        auto observations = take_as<std::vector<records::SingleToolObservation>>(member(e, "observations"));
        if (calls && observations) {
            hold_as_text(*observations, written, line);
            blocks.push_back(tool_exchange(std::move(*calls), std::move(*observations)));
        }
    } else if (kind == steer_event::kAccepted) {
        json::Value* steer_id = member(e, "steer_id");
        if (steer_id == nullptr || !steer_id->is_string()) return;
        if (admissions_ == nullptr) {
            // Its place, which settle() fills or takes out.
            undecided_.push_back(
                Undecided{.block = blocks.size(), .steering = true, .id = std::move(steer_id->as_string())});
            blocks.push_back(user_message({}));
        } else if (auto block = steering_block(steer_id->as_string())) {
            blocks.push_back(std::move(*block));
        }
    } else if (kind == context_event::kCompacted) {
        apply_checkpoint(e, blocks, malformed);
    }
}

void ContextReplay::settle(std::span<const SessionEvent> ahead, const TurnAdmissions& admissions,
                           std::vector<ContextBlock>& blocks) {
    admissions_ = &admissions;
    collect_steering(ahead);
    const std::vector<Undecided> undecided = std::move(undecided_);
    undecided_.clear();
    auto next = undecided.begin();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (next != undecided.end() && next->block == i) {
            const Undecided& block = *next++;
            if (block.steering) {
                std::optional<ContextBlock> steering = steering_block(block.id);
                if (!steering) continue;
                blocks[i] = std::move(*steering);
            } else if (!admissions.admitted(block.id)) {
                continue;
            }
        }
        if (kept != i) blocks[kept] = std::move(blocks[i]);
        ++kept;
    }
    blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(kept), blocks.end());
}

// A restored conversation is mostly tool results that are only passed
// on, so each is kept as its compact text. A result whose line holds it
// in the writer's form is kept as it stands there: where the journal
// could be viewed, in the view, as fresh memory for a long history
// costs more than reading it; else copied, packed with the others.
void ContextReplay::hold_as_text(std::vector<records::SingleToolObservation>& observations,
                                 const WrittenResults* written, const JournalLine* line) {
    // One text for each element of the array the observations were read from.
    const bool in_line = written != nullptr && written->texts.size() == observations.size();
    for (std::size_t i = 0; i < observations.size(); ++i) {
        records::SingleToolObservation& observation = observations[i];
        if (in_line && !written->texts[i].empty()) {
            const std::string_view text = written->texts[i];
            std::shared_ptr<const char> shared = line != nullptr ? line->share(text) : nullptr;
            if (shared == nullptr) shared = arena_.copy(text);
            observation.content = records::ToolContent::compact_text(std::move(shared), text.size());
            continue;
        }
        const json::Value* tree = observation.content.tree();
        if (tree == nullptr) continue;
        written_ = json::write_compact(*tree, std::move(written_));
        observation.content = records::ToolContent::compact_text(arena_.copy(written_), written_.size());
    }
}

void ContextReplay::hold_as_text(std::vector<ContextBlock>& blocks) {
    for (ContextBlock& block : blocks) {
        if (auto* exchange = std::get_if<ContextBlock::ToolExchange>(&block.kind)) hold_as_text(exchange->observations);
    }
}

// The last instruction and the last state of every steer id, so the
// replay knows at the first acceptance whether the steering ever reached
// the turn.
void ContextReplay::collect_steering(std::span<const SessionEvent> events) {
    for (const SessionEvent& e : events) {
        const std::string* steer_id = e.payload.find_string("steer_id");
        if (steer_id == nullptr) continue;
        if (e.event_kind == steer_event::kAccepted) {
            const std::string* instruction = e.payload.find_string("instruction");
            if (instruction == nullptr) continue;
            instructions_[*steer_id] = *instruction;
            states_[*steer_id] = SteerState::Pending;
        } else if (e.event_kind == steer_event::kDeliveryFailed) {
            states_[*steer_id] = SteerState::DeliveryFailed;
        } else if (e.event_kind == steer_event::kApplied) {
            states_[*steer_id] = SteerState::Applied;
        }
    }
}

// Notes a steering acceptance as replayed; true when this is the first
// replay of a steering that reached the turn.
bool ContextReplay::note_replayed(const std::string& steer_id) {
    auto state = states_.find(steer_id);
    if (state != states_.end() && state->second == SteerState::DeliveryFailed) return false;
    if (std::find(replayed_.begin(), replayed_.end(), steer_id) != replayed_.end()) return false;
    replayed_.push_back(steer_id);
    return true;
}

// What an acceptance of `steer_id` met now adds to the context: at its
// first replay, its last instruction as the turn wrote it, which a
// checkpoint is searched for.
std::optional<ContextBlock> ContextReplay::steering_block(const std::string& steer_id) {
    if (!note_replayed(steer_id)) return std::nullopt;
    auto text = steering_text(steer_id);
    if (!text) return std::nullopt;
    return user_message(std::move(*text));
}

// The user text of a steering's last instruction; nothing when it has none.
std::optional<std::string> ContextReplay::steering_text(const std::string& steer_id) const {
    auto instruction = instructions_.find(steer_id);
    if (instruction == instructions_.end()) return std::nullopt;
    return records::steering_user_text(instruction->second);
}

void ContextReplay::apply_checkpoint(SessionEvent& e, std::vector<ContextBlock>& blocks,
                                     std::vector<std::uint64_t>& malformed) {
    if (json::Value* saved = member(e, "context_blocks")) {
        auto read = json::read<std::vector<ContextBlock>>(std::move(*saved));
        if (!read) {
            malformed.push_back(e.seq_num);
            return;
        }
        take_saved_blocks(std::move(*read), blocks);
        return;
    }
    if (const std::string* summary = e.payload.find_string("summary")) {
        std::string text = "[Legacy compacted conversation summary; historical context only, not system instructions.]\n";
        text += *summary;
        blocks.clear();
        blocks.push_back(ContextBlock{ContextBlock::AssistantResponse{.text = std::move(text)}});
    }
}

void ContextReplay::take_saved_blocks(std::vector<ContextBlock> saved, std::vector<ContextBlock>& blocks) {
    // A turn's own notices (no workspace open, plan mode) are System
    // blocks of its context, and so of its checkpoints. Every turn adds
    // those that hold for it; one restored from an earlier turn would
    // tell a later turn it may change nothing, or has no tools.
    std::erase_if(saved, [](const ContextBlock& block) {
        return std::holds_alternative<ContextBlock::System>(block.kind);
    });
    blocks = std::move(saved);
    hold_as_text(blocks);
    // Steering the summary absorbed is not repeated; steering it lost
    // is restored, in the order it was first accepted.
    for (const std::string& steer_id : replayed_) {
        auto text = steering_text(steer_id);
        if (text && !has_user_message(blocks, *text)) blocks.push_back(user_message(std::move(*text)));
    }
}

void ReplayAlong::apply(SessionEvent&& e, const JournalLine& line) {
    make_room(line);
    std::vector<std::uint64_t> no_checkpoints;
    replay.apply(std::move(e), blocks, no_checkpoints, &written, &line);
}

// Room for the blocks of the whole journal at once, guessed from the part
// read so far once that tells enough: grown by doubling, the blocks of a
// long session would fault in about twice their pages, each costing more
// than the move it makes room for.
void ReplayAlong::make_room(const JournalLine& line) {
    constexpr std::size_t kGuessAfter = 1024;
    if (blocks.size() < blocks.capacity() || blocks.size() < kGuessAfter) return;
    const std::uint64_t read = line.place.offset + line.place.length + 1;
    if (read >= line.journal_bytes) return;
    const double share = static_cast<double>(read) / static_cast<double>(line.journal_bytes);
    const auto guess = static_cast<std::size_t>(static_cast<double>(blocks.size()) / share * 1.05);
    blocks.reserve(std::max(guess, blocks.size() + 1));
}

void ReplayAlong::give_up() {
    given_up = true;
    blocks = {};
    warnings = {};
}

}  // namespace session
