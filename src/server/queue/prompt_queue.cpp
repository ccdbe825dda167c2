/*
 * Keeps the queue of prompts together with the JSON text derived from each, so that a view or a
 * revision of a long queue need not be written anew after each change. Transition's methods keep
 * `entries` and `written` in step, index for index; changes go through insert, erase, update or
 * reorder_session, which also tell the joined texts what still holds. Appending at the back and
 * dropping the front are the cheap cases, anything else makes the joined texts start over. Claims
 * and steers take a prompt out of the queue and remember enough to finish it or put it back.
 */
#include "server/queue/prompt_queue.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <span>
#include <unordered_map>

#include "json/hex.hpp"
#include "json/json.hpp"
#include "tools/text_file.hpp"

namespace server {

// No session given means the entry counts, whichever session it belongs to.
bool in_session(const QueueEntry& entry, std::optional<std::string_view> session) {
    return !session || entry.record.session_id == *session;
}

json::Value settings_or_null(const protocol::TurnStartParams& request) {
    return request.turn_settings ? request.turn_settings->to_value() : json::Value(nullptr);
}

// A key that is present but empty counts as no key.
bool holds_key(const std::optional<protocol::ApiKey>& key) { return key && !key->reveal().empty(); }

// Only a prompt for this one provider can wait for a key, and either its own key or the server's
// is enough to let it go.
bool awaits_configuration(const QueueEntry& entry, const std::optional<protocol::ApiKey>& server_gateway_key) {
    return entry.record.provider_config.active_provider == records::ProviderKind::MoradelGateway &&
           !holds_key(entry.moradel_key) && !holds_key(server_gateway_key);
}

namespace {

// The three members the revision's element and the view's row both write in
// this order.
void write_identity(json::Writer& w, const session::QueuedPromptRecord& record) {
    // The order matters to both callers: a change here changes the bytes that are hashed, and with
    // them each revision.
    w.key("queue_id");
    w.string(record.queue_id);
    w.key("sequence");
    w.u64(record.sequence);
    w.key("session_id");
    w.string(record.session_id);
}

// The entry's object in the revision's array, keys in byte order.
std::string write_revision_element(const session::QueuedPromptRecord& record) {
    json::Writer w;
    w.begin_object();
    w.key("blocked");
    w.boolean(record.recovery_blocked);
    w.key("message");
    w.string(record.request.user_message);
    w.key("metadata");
    w.value(json::to_value(record.metadata));
    write_identity(w, record);
    w.key("settings");
    w.value(settings_or_null(record.request));
    w.end_object();
    return w.take();
}

// What the front end may edit: the recorded prefix, else the message up to
// the context the system attached.
std::string editable_prefix(const session::QueuedPromptRecord& record) {
    // An empty recorded prefix is taken as none recorded.
    if (!record.metadata.editable_prefix.empty()) return record.metadata.editable_prefix;
    const std::string_view message = record.request.user_message;
    // Without the marker find() gives npos, and substr then takes the whole message.
    return std::string(message.substr(0, message.find(kAttachedContextMarker)));
}

void write_optional_text(json::Writer& w, const std::optional<std::string>& text) {
    if (text) {
        w.string(*text);
    } else {
        w.null();
    }
}

// SHA-256 of the compact array of these elements.
template <class Elements>
std::string revision_of(const Elements& elements) {
    // Two brackets, and a comma for each element, one more than is needed: two elements of 10
    // bytes reserve 24 and use 23.
    std::size_t size = 2;
    for (std::string_view element : elements) size += element.size() + 1;
    std::string array;
    array.reserve(size);
    array += '[';
    for (std::string_view element : elements) {
        // More than the opening bracket means an element came before. An empty list hashes "[]".
        if (array.size() > 1) array += ',';
        array += element;
    }
    array += ']';
    return tools::sha256_hex(array);
}

}  // namespace

// Must be called again whenever the record changes: both texts are copies of what it held at this
// moment.
WrittenEntry write_entry(const QueueEntry& entry) {
    // The row of the view, keys in byte order; "status" is written empty
    // and cut out.
    const session::QueuedPromptRecord& record = entry.record;
    const protocol::TurnStartParams& request = record.request;
    const std::string editable = editable_prefix(record);
    json::Writer w;
    w.begin_object();
    w.key("attachment_labels");
    w.begin_array();
    for (const std::string& label : record.metadata.attachment_labels) w.string(label);
    w.end_array();
    w.key("display_message");
    // Without a display message of its own the prompt is shown by its editable part.
    w.string(record.metadata.display_message.empty() ? editable : record.metadata.display_message);
    w.key("editable_prefix");
    w.string(editable);
    w.key("message");
    w.string(request.user_message);
    write_identity(w, record);
    w.key("status");
    // The two offsets lie on either side of the empty string, so only that value is left out.
    // append_row can then give the row any status without writing the rest again.
    const std::size_t status_at = w.text().size();
    w.string("");
    const std::size_t tail_at = w.text().size();
    w.key("turn_id");
    write_optional_text(w, request.turn_id);
    w.key("turn_settings");
    w.value(settings_or_null(request));
    w.key("workspace_root");
    write_optional_text(w, request.workspace_root);
    w.end_object();
    const std::string& row = w.text();
    return WrittenEntry{write_revision_element(record), row.substr(0, status_at), row.substr(tail_at)};
}

void append_row(std::string& out, const WrittenEntry& written, std::string_view status) {
    // Every status is a plain word: quoted as it is.
    out += written.row_head;
    out += '"';
    out += status;
    out += '"';
    out += written.row_tail;
}

// Each text is stored with a comma in front, and `start_` is the offset of the front text's comma.
// After "aa", "b" and "cc" the string is ",aa,b,cc" with ends 3, 5 and 8, and this returns
// "aa,b,cc". The view holds only until the next change.
std::string_view JoinedEntries::text() const {
    if (ends_.empty()) return {};
    return std::string_view(text_).substr(start_ + 1);
}

void JoinedEntries::append(std::string_view piece) {
    text_ += ',';
    text_ += piece;
    ends_.push_back(text_.size());
}

void JoinedEntries::drop_front() {
    // A drained queue keeps nothing of what it held at its longest.
    if (ends_.size() <= 1) {
        release();
        return;
    }
    // The end of the dropped text is where the next one's comma stands: in ",aa,b,cc" the start
    // moves from 0 to 3, and text() gives "b,cc".
    start_ = ends_.front();
    ends_.pop_front();
    // The texts already passed are let go once they are most of the
    // string, so moving the rest costs no more than the drops did.
    if (start_ >= text_.size() / 2 && start_ >= std::size_t{64} << 10) {
        text_.erase(0, start_);
        for (std::size_t& end : ends_) end -= start_;
        start_ = 0;
    }
}

void JoinedEntries::clear() {
    text_.clear();
    start_ = 0;
    ends_.clear();
}

void JoinedEntries::release() {
    text_ = std::string();
    start_ = 0;
    ends_.clear();
}

struct RunningRevision::Digest {
    struct Free {
        void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};

    void update(std::string_view bytes) {
        // A failing digest call ends the process, so no revision is ever given out that does not
        // match its entries.
        if (EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1) std::abort();
    }
};

RunningRevision::RunningRevision() : digest_(std::make_unique<Digest>()) {}
RunningRevision::~RunningRevision() = default;

// Called once the new element already stands at the back of `elements`. The open digest can take
// it only if it has hashed everything before it; otherwise it is given up, and value() starts a
// new one.
void RunningRevision::extend(const WrittenEntries& elements) {
    value_.reset();
    if (!running_ || hashed_ + 1 != elements.size()) {
        running_ = false;
        return;
    }
    // With two elements hashed the third adds a comma and its text; the first of an empty queue
    // follows the bracket directly.
    if (hashed_ > 0) digest_->update(",");
    digest_->update(elements.back().revision_element);
    ++hashed_;
}

// A digest cannot forget its leading bytes, so it has to start again. The joined elements survive,
// less their front, and spare value() from collecting them all anew.
void RunningRevision::drop_front() {
    running_ = false;
    value_.reset();
    elements_.drop_front();
}

void RunningRevision::reset() {
    running_ = false;
    value_.reset();
    // Unlike after drop_front(), an element in the middle may have changed or moved, so the joined
    // text is of no use either.
    elements_.clear();
}

// Takes the cheapest way open: the value already worked out, else the open digest with a closing
// bracket, else a new digest over the joined elements. It hashes the same bytes as revision_of()
// does for the same elements.
std::string RunningRevision::value(const WrittenEntries& elements) {
    if (value_) return *value_;
    if (!running_) {
        // One stretch of memory, hashed at once, not an update per element.
        for (std::size_t i = elements_.covered(); i < elements.size(); ++i) {
            elements_.append(elements[i].revision_element);
        }
        if (EVP_DigestInit_ex(digest_->ctx.get(), EVP_sha256(), nullptr) != 1) std::abort();
        digest_->update("[");
        digest_->update(elements_.text());
        hashed_ = elements.size();
        running_ = true;
    }
    // The digest so far stays open for the next prompt at the back.
    const std::unique_ptr<EVP_MD_CTX, Digest::Free> closing(EVP_MD_CTX_new());
    // Finalising ends a context, so the bracket and the final step go to a copy; the original
    // still ends after its last element.
    if (EVP_MD_CTX_copy_ex(closing.get(), digest_->ctx.get()) != 1 ||
        EVP_DigestUpdate(closing.get(), "]", 1) != 1) {
        std::abort();
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(closing.get(), digest.data(), &length) != 1) std::abort();
    value_ = json::lower_hex(std::span(digest.data(), length));
    return *value_;
}

json::Value QueueBlockReason::to_value() const {
    json::Object out{{"kind", json::Value(kind)}, {"state", json::Value(state)}};
    if (message) out.set("message", json::Value(*message));
    if (session_id) out.set("session_id", json::Value(*session_id));
    if (steer_id) out.set("steer_id", json::Value(*steer_id));
    // Two levels of optional: with the outer one empty the key is left out, with only the inner
    // one empty it is written as null.
    if (turn_id) out.set("turn_id", *turn_id ? json::Value(**turn_id) : json::Value(nullptr));
    return json::Value(std::move(out));
}

json::Value PromptQueue::Transition::blocked_reason() const {
    return c_->blocked_reason ? c_->blocked_reason->to_value() : json::Value(nullptr);
}

std::string PromptQueue::Transition::revision(std::optional<std::string_view> session) const {
    // Only the whole queue has a running revision. One session's is gathered and hashed on each
    // call.
    if (!session) return c_->revision.value(c_->written);
    std::vector<std::string_view> elements;
    elements.reserve(c_->entries.size());
    for (std::size_t i = 0; i < c_->entries.size(); ++i) {
        if (in_session(c_->entries[i], session)) elements.push_back(c_->written[i].revision_element);
    }
    return revision_of(elements);
}

// Rows already joined are not asked for again, so what `row` writes may depend only on the entry
// and on `statuses`. The view returned points into the stored rows and holds until they change.
std::string_view PromptQueue::Transition::joined_rows(RowStatuses statuses,
                                                      const std::function<void(std::string&, std::size_t)>& row) const {
    // Rows joined for other statuses cannot be reused in part.
    if (c_->rows_written_for != statuses) {
        c_->rows.clear();
        c_->rows_written_for = statuses;
    }
    std::string text;
    for (std::size_t i = c_->rows.covered(); i < c_->entries.size(); ++i) {
        text.clear();
        row(text, i);
        c_->rows.append(text);
    }
    return c_->rows.text();
}

void PromptQueue::Transition::forget_joined() {
    c_->revision.reset();
    c_->rows.clear();
}

void PromptQueue::Transition::insert(std::size_t position, QueueEntry entry) {
    const auto at = static_cast<std::ptrdiff_t>(position);
    // The texts are written before the entry is moved from; the other way round they would
    // describe an emptied record.
    c_->written.insert(c_->written.begin() + at, write_entry(entry));
    c_->entries.insert(c_->entries.begin() + at, std::move(entry));
    // True only for the back: inserting at 3 into a queue of three leaves four texts. The rows
    // need no step here, as joined_rows() adds those it lacks.
    if (position + 1 == c_->written.size()) {
        c_->revision.extend(c_->written);
    } else {
        forget_joined();
    }
}

QueueEntry PromptQueue::Transition::erase(std::size_t position) {
    // The joined texts cover the queue from its front, perhaps not to its end, so dropping the
    // first of each leaves them in step with the queue. The position must be one the queue has.
    if (position == 0) {
        c_->revision.drop_front();
        c_->rows.drop_front();
    } else {
        forget_joined();
    }
    const auto at = static_cast<std::ptrdiff_t>(position);
    QueueEntry taken = std::move(c_->entries[position]);
    c_->entries.erase(c_->entries.begin() + at);
    c_->written.erase(c_->written.begin() + at);
    return taken;
}

void PromptQueue::Transition::enqueue(QueueEntry entry) { insert(c_->entries.size(), std::move(entry)); }

QueueEntry PromptQueue::Transition::take(std::size_t position) { return erase(position); }

void PromptQueue::Transition::put_back(std::size_t position, QueueEntry entry) {
    // The queue may have become shorter since the entry was taken: position 5 in a queue of three
    // becomes 3, the back.
    insert(std::min(position, c_->entries.size()), std::move(entry));
}

bool PromptQueue::Transition::update(std::string_view queue_id,
                                     const std::function<void(session::QueuedPromptRecord&)>& change) {
    const std::optional<std::size_t> position = queue_position(c_->entries, queue_id);
    if (!position) return false;
    // The change is made in place, and the texts are written again from the changed record. For an
    // unknown id it is never called.
    change(c_->entries[*position].record);
    c_->written[*position] = write_entry(c_->entries[*position]);
    forget_joined();
    return true;
}

// Gives the session's prompts the named order within the places the session already holds; other
// sessions' prompts do not move. Ids that the session does not have are skipped.
void PromptQueue::Transition::reorder_session(std::string_view session_id, const std::vector<std::string>& order) {
    // Each entry moves with what was written of it.
    forget_joined();
    // The session's places, and the first place of each of its queue ids:
    // a whole long queue reordered looks every id up once, not with a scan
    // of the queue per id.
    std::vector<std::size_t> places;
    // The keys view the ids inside the entries, so the lookups are all done before the first entry
    // moves.
    std::unordered_map<std::string_view, std::size_t> first_place;
    for (std::size_t i = 0; i < c_->entries.size(); ++i) {
        const session::QueuedPromptRecord& record = c_->entries[i].record;
        if (record.session_id != session_id) continue;
        places.push_back(i);
        first_place.try_emplace(record.queue_id, i);
    }
    // The session's places take, in turn, the entries at these places.
    std::vector<std::size_t> sources;
    sources.reserve(places.size());
    for (const std::string& id : order) {
        if (const auto found = first_place.find(id); found != first_place.end()) sources.push_back(found->second);
    }

    // An order that names each of the session's prompts once: the entries
    // trade places along the cycles of that permutation, each moved once,
    // with no copy of a long queue held beside it.
    constexpr std::size_t kUnset = static_cast<std::size_t>(-1);
    // from[p] is the place whose entry belongs at p. With A, B and C at places 0, 2 and 3 and the
    // order C, A, B, the sources are 3, 0, 2, so from[0] = 3, from[2] = 0 and from[3] = 2.
    std::vector<std::size_t> from(c_->entries.size(), kUnset);
    std::vector<bool> taken(c_->entries.size(), false);
    bool permutation = sources.size() == places.size();
    for (std::size_t next = 0; permutation && next < places.size(); ++next) {
        // A source met twice means one entry would be needed in two places, which moving cannot
        // give.
        permutation = !taken[sources[next]];
        taken[sources[next]] = true;
        from[places[next]] = sources[next];
    }
    if (permutation) {
        for (const std::size_t start : places) {
            if (from[start] == kUnset) continue;  // already in its place
            // The first entry is held aside, which frees its place. In the example A is held, C
            // moves to 0, B to 3, and A goes into 2, where the cycle closes. Each visited place is
            // unset, so the outer loop does not walk the cycle again.
            QueueEntry entry = std::move(c_->entries[start]);
            WrittenEntry written = std::move(c_->written[start]);
            std::size_t place = start;
            while (from[place] != start) {
                const std::size_t source = std::exchange(from[place], kUnset);
                c_->entries[place] = std::move(c_->entries[source]);
                c_->written[place] = std::move(c_->written[source]);
                place = source;
            }
            from[place] = kUnset;
            c_->entries[place] = std::move(entry);
            c_->written[place] = std::move(written);
        }
        return;
    }
    // Any other order (one the methods refuse, or a queue holding an id
    // twice) by the same rule, from copies all taken before any place is
    // given: an entry may go to two places, or stay in its own and go to
    // another.
    std::vector<std::pair<QueueEntry, WrittenEntry>> reordered;
    reordered.reserve(std::min(sources.size(), places.size()));
    for (std::size_t next = 0; next < sources.size() && next < places.size(); ++next) {
        reordered.emplace_back(c_->entries[sources[next]], c_->written[sources[next]]);
    }
    for (std::size_t next = 0; next < reordered.size(); ++next) {
        c_->entries[places[next]] = std::move(reordered[next].first);
        c_->written[places[next]] = std::move(reordered[next].second);
    }
}

// Only the front is looked at: a front that failed to dispatch or is blocked by recovery holds
// back every prompt behind it.
bool PromptQueue::Transition::front_may_start() const {
    if (c_->blocked || c_->entries.empty()) return false;
    const session::QueuedPromptRecord& record = c_->entries.front().record;
    return !record.dispatch_failed && !record.recovery_blocked;
}

// Hands out a copy and leaves the queue as it is. The prompt leaves the queue only through
// claim(), which takes its id.
std::optional<QueueEntry> PromptQueue::Transition::claimable(const std::optional<protocol::ApiKey>& gateway_key) const {
    if (!front_may_start()) return std::nullopt;
    const QueueEntry& front = c_->entries.front();
    if (awaits_configuration(front, gateway_key)) return std::nullopt;
    return front;
}

bool PromptQueue::Transition::claim(std::string_view queue_id) {
    // The front may have changed since claimable() was asked, so the id is compared again. The
    // front's own flags and its key are not looked at here.
    if (c_->blocked || c_->entries.empty() || c_->entries.front().record.queue_id != queue_id) return false;
    // Copied first: the id may be the front prompt's own, gone once it is
    // taken out.
    c_->claimed = std::string(queue_id);
    (void)erase(0);
    return true;
}

std::optional<std::string> PromptQueue::Transition::finish_claim() {
    // The exchange empties the claim, so a second call finds nothing to finish.
    std::optional<std::string> claimed = std::exchange(c_->claimed, std::nullopt);
    if (claimed) {
        // An entry with the claimed id may be in the queue again and is taken out as well. Going
        // from the back, an erase does not shift the positions still to be visited.
        for (std::size_t i = c_->entries.size(); i-- > 0;) {
            if (c_->entries[i].record.queue_id == *claimed) (void)erase(i);
        }
    }
    return claimed;
}

// The flag and the reason change together, here and in unblock(); a later block replaces the
// reason of an earlier one.
void PromptQueue::Transition::block(QueueBlockReason reason) {
    c_->blocked = true;
    c_->blocked_reason = std::move(reason);
}

void PromptQueue::Transition::unblock() {
    c_->blocked = false;
    c_->blocked_reason.reset();
}

void PromptQueue::Transition::add_steer(std::string queue_id, PendingQueueSteer steer) {
    // One steer per queue id: a second one for the same id replaces the first, and the entry it
    // held with it.
    c_->steers.insert_or_assign(std::move(queue_id), std::move(steer));
}

// Forgets the steer together with its entry; restore_steer() is the way that puts the entry back
// into the queue.
void PromptQueue::Transition::drop_steer(std::string_view queue_id) {
    if (auto found = c_->steers.find(std::string(queue_id)); found != c_->steers.end()) c_->steers.erase(found);
}

std::optional<std::pair<std::string, session::QueuedPromptRecord>> PromptQueue::Transition::mark_steer_applied(
    std::string_view steer_id) {
    // Steers are kept by queue id, so a steer id takes a search. The steer stays in the map once
    // marked, and unapplied_steers() passes over it from then on.
    for (auto& [queue_id, steer] : c_->steers) {
        if (steer.steer_id != steer_id) continue;
        steer.applied = true;
        return std::pair{queue_id, steer.entry.record};
    }
    return std::nullopt;
}

std::vector<std::pair<std::string, PendingQueueSteer>> PromptQueue::Transition::unapplied_steers(
    std::string_view turn_id) const {
    // Copies, so that a caller can restore or drop steers while it goes through the list.
    std::vector<std::pair<std::string, PendingQueueSteer>> out;
    for (const auto& [queue_id, steer] : c_->steers) {
        if (steer.target_turn_id == turn_id && !steer.applied) out.emplace_back(queue_id, steer);
    }
    return out;
}

// Puts a steered prompt back into the queue, by three rules in turn: right behind the session's
// prompt it used to follow, else right before the one that used to follow it, else by sequence
// number. An id without a steer changes nothing.
void PromptQueue::Transition::restore_steer(std::string_view queue_id) {
    auto found = c_->steers.find(std::string(queue_id));
    if (found == c_->steers.end()) return;
    // Moved out first: erasing the map's element destroys the steer and leaves `found` invalid.
    PendingQueueSteer steer = std::move(found->second);
    c_->steers.erase(found);
    QueueEntry& entry = steer.entry;
    // The place a reorder gave it is kept, as the journal's last order keeps
    // it for a restart.
    auto neighbour = [&](const std::optional<std::string>& id) -> std::optional<std::size_t> {
        if (!id) return std::nullopt;
        return matching_queue_position(c_->entries, *id, entry.record.session_id);
    };
    std::size_t position = 0;
    if (const auto before = neighbour(steer.preceding)) {
        position = *before + 1;
    } else if (const auto after = neighbour(steer.following)) {
        position = *after;
    } else {
        // Before the first prompt of any session with a higher sequence: 6 goes between 5 and 9 in
        // a queue of 3, 5, 9, and 12 goes to the back.
        const auto at = std::find_if(c_->entries.begin(), c_->entries.end(), [&](const QueueEntry& queued) {
            return queued.record.sequence > entry.record.sequence;
        });
        position = static_cast<std::size_t>(at - c_->entries.begin());
    }
    insert(position, std::move(entry));
}

// False when no sender is installed.
bool PromptQueue::Transition::wake() const { return c_->wakeup && c_->wakeup->send(QueueWakeup{}); }

void PromptQueue::install_wakeup(std::optional<platform::Sender<QueueWakeup>> wakeup) {
    begin().c_->wakeup = std::move(wakeup);
}

std::pair<std::optional<std::string>, std::optional<std::string>> session_neighbours(
    const QueueEntries& queue, std::size_t position, std::string_view session_id) {
    std::pair<std::optional<std::string>, std::optional<std::string>> out;
    for (std::size_t i = 0; i < queue.size(); ++i) {
        if (queue[i].record.session_id != session_id) continue;
        // The entry at `position` counts as the following one, so the position means the gap in
        // front of it. For session A in a queue A1, B1, A2, position 1 gives A1 and A2, while
        // position 0 gives nothing and A1.
        if (i < position) {
            // Overwritten on each pass, so the nearest one before the position remains.
            out.first = queue[i].record.queue_id;
        } else {
            out.second = queue[i].record.queue_id;
            break;
        }
    }
    return out;
}

bool queue_has_session(const QueueEntries& queue, std::string_view session_id) {
    return std::ranges::any_of(queue, [&](const QueueEntry& e) { return e.record.session_id == session_id; });
}

// The first match wins when an id is in the queue twice.
std::optional<std::size_t> queue_position(const QueueEntries& queue, std::string_view queue_id) {
    for (std::size_t i = 0; i < queue.size(); ++i) {
        if (queue[i].record.queue_id == queue_id) return i;
    }
    return std::nullopt;
}

const QueueEntry* find_queue_entry(const QueueEntries& queue, std::string_view queue_id) {
    auto position = queue_position(queue, queue_id);
    // The pointer goes into the queue itself and must not be kept across a change to it.
    return position ? &queue[*position] : nullptr;
}

std::optional<std::size_t> matching_queue_position(const QueueEntries& queue, std::string_view queue_id,
                                                   std::string_view session_id) {
    for (std::size_t i = 0; i < queue.size(); ++i) {
        // Both must match: an id found under another session is passed over and the search goes
        // on.
        if (queue[i].record.queue_id == queue_id && queue[i].record.session_id == session_id) return i;
    }
    return std::nullopt;
}

const QueueEntry* find_queue_entry(const QueueEntries& queue, std::string_view queue_id,
                                   std::string_view session_id) {
    const auto position = matching_queue_position(queue, queue_id, session_id);
    return position ? &queue[*position] : nullptr;
}

const QueueEntry* find_queue_entry_by_turn(const QueueEntries& queue, std::string_view turn_id,
                                           std::string_view session_id) {
    for (const QueueEntry& entry : queue) {
        // A prompt without a turn id matches no turn, not even an empty id, as an empty optional
        // differs from every value.
        if (entry.record.session_id == session_id && entry.record.request.turn_id == turn_id) return &entry;
    }
    return nullptr;
}

}  // namespace server
