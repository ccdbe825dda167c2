#include "platform/owned_children.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process_identity.hpp"

namespace platform {
namespace {

constexpr std::chrono::seconds kReapInterval{1};

struct Registry {
    std::mutex mutex;
    // A pid may appear twice: its first child was reaped and the id reused
    // by a new child before the first registration ended.
    std::vector<pid_t> owned;
};

// Never destroyed: the reaping thread may still run while the process
// exits.
Registry& registry() {
    static auto* const instance = new Registry;
    return *instance;
}

}  // namespace

OwnedChild::OwnedChild(OwnedChild&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

OwnedChild& OwnedChild::operator=(OwnedChild&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
}

OwnedChild::~OwnedChild() { release(); }

void OwnedChild::release() {
    if (pid_ <= 0) return;
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    if (const auto found = std::ranges::find(r.owned, pid_); found != r.owned.end()) r.owned.erase(found);
    pid_ = -1;
}

OwnedChild start_owned_child(const std::function<pid_t()>& start) {
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    const pid_t pid = start();
    if (pid <= 0) return OwnedChild();
    r.owned.push_back(pid);
    return OwnedChild(pid);
}

void reap_unowned_children() {
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    for (const pid_t pid : children_of_this_process()) {
        if (std::ranges::find(r.owned, pid) != r.owned.end()) continue;
        // Only a zombie: a child still running is reaped once it has ended.
        const auto stat = read_process_stat(pid);
        if (!stat || stat->state != 'Z') continue;
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) < 0 && errno == EINTR) {
        }
    }
}

void keep_reaping_unowned_children() {
    static std::once_flag once;
    std::call_once(once, [] {
        try {
            std::thread([] {
                while (true) {
                    std::this_thread::sleep_for(kReapInterval);
                    reap_unowned_children();
                }
            }).detach();
        } catch (const std::system_error&) {
            // No thread to spare: orphans are then still collected after
            // each supervised run, only not between runs.
        }
    });
}

}  // namespace platform
