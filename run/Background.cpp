/*
 * Each busy key has one detached thread, which takes the newest work left waiting for that key and
 * ends when there is none.
 */
#include "run/Background.h"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace run {

struct Background::State {
    std::mutex mutex;
    std::set<std::string> running;
    std::map<std::string, std::function<void()>> waiting;
};

Background::Background() : state_(std::make_shared<State>()) {}

// A thread that waits on a stopped disk is left to it: it is never joined.
void Background::Run(const std::string& key, std::function<void()> work)
{
    {
        std::lock_guard lock(state_->mutex);
        if (state_->running.count(key)) {
            // While A runs, asking for B and then C leaves only C here.
            state_->waiting[key] = std::move(work);
            return;
        }
        state_->running.insert(key);
    }
    std::thread([state = state_, key, work = std::move(work)]() mutable {
        for (;;) {
            work();
            // Finding nothing waiting and giving up the key share one lock, so Run cannot leave
            // work with a thread about to end.
            std::lock_guard lock(state->mutex);
            auto next = state->waiting.find(key);
            if (next == state->waiting.end()) {
                state->running.erase(key);
                return;
            }
            work = std::move(next->second);
            state->waiting.erase(next);
        }
    }).detach();
}

bool Background::Busy() const
{
    std::lock_guard lock(state_->mutex);
    // Waiting work needs no look of its own: its key stays in running until that work is done.
    return !state_->running.empty();
}

} // namespace run
