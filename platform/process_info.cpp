#include "platform/process_info.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace kvx {

namespace {

// Bumped in a child after fork, where the forking thread has a new id.
std::atomic<unsigned> fork_generation{0};
thread_local int cached_thread_id = 0;
thread_local unsigned cached_generation = 0;

}  // namespace

int os_process_id() { return static_cast<int>(getpid()); }

// Every log record names its thread; the id is asked of the kernel once per thread.
int os_thread_id() {
    static const bool watching_forks =
        pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1, std::memory_order_relaxed); }) == 0;
    unsigned generation = fork_generation.load(std::memory_order_relaxed);
    if (!watching_forks || cached_thread_id == 0 || cached_generation != generation) {
        cached_thread_id = static_cast<int>(gettid());
        cached_generation = generation;
    }
    return cached_thread_id;
}

}  // namespace kvx
