#pragma once
// The children that some part of this process waits for by id, and the
// reaping of every other child that has ended.
//
// As a child subreaper (see process.hpp) this process inherits the orphans
// of the programs it starts, also those that left their process group with
// setsid and so escape the group's clean-up. When such an orphan ends it
// stays a zombie until this process collects it. Whoever starts a child it
// will wait for registers it here, and the reaper leaves registered children
// alone; every other ended child is collected by its own id. waitpid(-1)
// is never used: it could take a registered child's status from its waiter.
//
// A child is registered under the lock the reaper holds while it looks, and
// the lock is held across the call that starts the child, so no reaper can
// ever see a child that is started but not yet registered.

#include <sys/types.h>

#include <functional>

namespace platform {

// The registration of one child, which lasts as long as this handle. The
// owner collects the child's status before it lets the handle go; a child
// still unreaped then is left to the reaper.
class OwnedChild {
public:
    OwnedChild() = default;
    OwnedChild(OwnedChild&& other) noexcept;
    OwnedChild& operator=(OwnedChild&& other) noexcept;
    OwnedChild(const OwnedChild&) = delete;
    OwnedChild& operator=(const OwnedChild&) = delete;
    ~OwnedChild();

    // The child's id; -1 when no child was started.
    [[nodiscard]] pid_t pid() const { return pid_; }

private:
    friend OwnedChild start_owned_child(const std::function<pid_t()>& start);
    explicit OwnedChild(pid_t pid) : pid_(pid) {}
    void release();

    pid_t pid_ = -1;
};

// Runs `start`, which starts one child and returns its id (anything below 1
// when it started none), and registers the child before any reaper can look
// at it. `start` must not start or reap children through this header: the
// registry's lock is held while it runs. A forked child must exec or _exit
// without touching the registry.
OwnedChild start_owned_child(const std::function<pid_t()>& start);

// Collects, without blocking and each by its own id, every child of this
// process that has ended and is not registered. It reads the lists of
// children of this process's threads and the state of each child, so it is
// cheap enough to call after every supervised run.
void reap_unowned_children();

// Starts, once per process, a thread that calls reap_unowned_children every
// second for the rest of the process's life: an orphan may end long after
// the run that left it behind.
void keep_reaping_unowned_children();

}  // namespace platform
