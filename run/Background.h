#pragma once
// Work for the disk, off the window's thread: one thread for each key (a
// folder), so that a disk that stops answering holds only its own work.

#include <functional>
#include <memory>
#include <string>

namespace run {

class Background {
public:
    Background();
    /// Runs work on key's thread. While work for key runs, only the newest
    /// work asked for it waits; older waiting work is dropped.
    void Run(const std::string& key, std::function<void()> work);
    /// Work waits or runs for some key.
    bool Busy() const;

private:
    struct State;
    std::shared_ptr<State> state_; // shared with the threads, which may outlive this
};

} // namespace run
