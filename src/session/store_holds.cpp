// The store's holds of a journal: kept locked between the appends of a
// turn, let go when the last hold of the session ends.
#include <sys/stat.h>

#include <utility>

#include "platform/file_lock.hpp"
#include "session/store.hpp"
#include "session/store_io.hpp"

namespace session {

SessionStore::JournalHold SessionStore::hold_journal(std::shared_ptr<SessionStore> store, std::string_view session_id) {
    if (!store) return {};
    store->state_->appending([&](std::string&) { store->state_->holds.add(session_id); });
    return JournalHold(std::move(store), std::string(session_id));
}

void SessionStore::end_journal_hold(std::string_view session_id) {
    state_->appending([&](std::string&) {
        if (!state_->holds.remove(session_id)) return;
        State::KeptJournals::Taken kept = state_->journals.take(session_id);
        if (!kept.fd) return;
        if (kept.locked) {
            // What a later append checks the journal against, as an append
            // outside a hold leaves it.
            struct stat status {};
            if (::fstat(kept.fd.get(), &status) == 0 && status.st_size == kept.locked->size) {
                state_->cache.remember_journal(session_id, FileStamp::of(status), kept.locked->next_sequence);
            }
            if (!platform::unlock(kept.fd.get())) return;  // closed instead
        }
        state_->journals.keep(session_id, std::move(kept.fd));
    });
}

SessionStore::JournalHold& SessionStore::JournalHold::operator=(JournalHold&& other) noexcept {
    if (this != &other) {
        release();
        store_ = std::move(other.store_);  // leaves the other holding nothing
        session_id_ = std::move(other.session_id_);
    }
    return *this;
}

SessionStore::JournalHold::~JournalHold() { release(); }

void SessionStore::JournalHold::release() {
    if (const std::shared_ptr<SessionStore> store = std::exchange(store_, nullptr)) {
        store->end_journal_hold(session_id_);
    }
}

}  // namespace session
