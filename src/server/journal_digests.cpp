#include "server/journal_digests.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include "session/event_kinds.hpp"
#include "session/recovery.hpp"

namespace server {

namespace {

// Reading journals is I/O and parsing, independent per session: a few
// threads keep a large root's start-up short. Each holds one journal's
// events at a time.
constexpr unsigned kMaxReaders = 8;

unsigned reader_count(std::size_t jobs) {
    const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::min<std::size_t>({jobs, hardware, kMaxReaders}));
}

bool is_turn_end(std::string_view kind) {
    namespace turn = session::turn_event;
    return kind == turn::kCompleted || kind == turn::kFailed || kind == turn::kCancelled || kind == turn::kInterrupted;
}

// Runs work(i) for every i below `count` on a few threads; returns when all
// are done, or soon after `stop` is set.
template <class Work>
void for_each_index(std::size_t count, Work work, const std::atomic<bool>& stop) {
    std::atomic<std::size_t> next{0};
    // An index once taken is always worked on, so every index before a
    // failure has been worked on when the failure is found.
    auto run = [&] {
        while (!stop) {
            const std::size_t i = next++;
            if (i >= count) return;
            work(i);
        }
    };
    std::vector<std::jthread> workers;
    const unsigned threads = reader_count(count);
    for (unsigned t = 1; t < threads; ++t) workers.emplace_back(run);
    run();
}

}  // namespace

session::StoreResult<JournalDigest> read_journal_digest(const session::SessionStore& store,
                                                        std::string_view session_id) {
    auto events = store.load_events_verified(session_id);
    if (!events) return std::unexpected(std::move(events.error()));
    session::SessionJournal journal{std::string(session_id), std::move(*events)};

    JournalDigest digest;
    digest.session_id = journal.session_id;
    for (const records::SessionEvent& event : journal.events) {
        session::collect_attachment_file_references(event.payload, digest.references);
    }
    digest.open_turn = session::find_interrupted_turn(journal.events);
    const auto last_end = std::find_if(journal.events.rbegin(), journal.events.rend(),
                                       [](const records::SessionEvent& e) { return is_turn_end(e.event_kind); });
    if (last_end != journal.events.rend()) digest.last_turn_end = last_end->event_kind;
    digest.audit.replay(journal.session_id, journal.events);
    digest.unended_launches = session::unended_launches(std::span(&journal, 1));

    digest.queue_events.session_id = journal.session_id;
    for (records::SessionEvent& event : journal.events) {
        if (session::read_by_queue_rebuild(event)) digest.queue_events.events.push_back(std::move(event));
    }
    return digest;
}

session::StoreResult<std::vector<JournalDigest>> read_journal_digests(
    const session::SessionStore& store, std::span<const records::SessionMetadata> sessions) {
    std::vector<session::StoreResult<JournalDigest>> read(sessions.size());
    // After a failure the rest is not needed; the first failure in list
    // order is found below among the slots that were read.
    std::atomic<bool> failed{false};
    for_each_index(
        sessions.size(),
        [&](std::size_t i) {
            read[i] = read_journal_digest(store, sessions[i].session_id);
            if (!read[i]) failed = true;
        },
        failed);
    std::vector<JournalDigest> digests;
    digests.reserve(sessions.size());
    for (auto& digest : read) {
        if (!digest) return std::unexpected(std::move(digest.error()));
        digests.push_back(std::move(*digest));
    }
    return digests;
}

}  // namespace server
