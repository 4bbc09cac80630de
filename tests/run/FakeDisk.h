#pragma once
// A disk made of names in memory whose calls can be held at a gate, as a
// mount whose server stopped holds them; and a window's thread that is the
// test's own, taking posted work when the test says.

#include "run/Disk.h"
#include "run/Post.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace runtest {

class FakeDisk : public run::Disk {
public:
    ~FakeDisk() override { OpenAll(); }

    /// folder lists files; a folder never given cannot be opened.
    void Put(const std::string& folder, std::vector<std::string> files)
    {
        std::lock_guard lock(mutex_);
        folders_[folder] = std::move(files);
    }
    /// Calls about folder wait until Open(folder); a gate left shut opens by itself after ten seconds.
    void Hold(const std::string& folder)
    {
        std::lock_guard lock(mutex_);
        held_.insert(folder);
    }
    void Open(const std::string& folder)
    {
        std::lock_guard lock(mutex_);
        held_.erase(folder);
        changed_.notify_all();
    }
    void OpenAll()
    {
        std::lock_guard lock(mutex_);
        held_.clear();
        changed_.notify_all();
    }
    /// Calls that reached the gate of folder and wait there.
    int Waiting(const std::string& folder)
    {
        std::lock_guard lock(mutex_);
        return waiting_[folder];
    }
    bool WaitUntilWaiting(const std::string& folder)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return waiting_[folder] > 0; });
    }
    int Calls(const std::string& folder)
    {
        std::lock_guard lock(mutex_);
        return calls_[folder];
    }

    std::optional<files::FolderEntries> ListFolder(const std::string& folder) override
    {
        Gate(folder);
        std::lock_guard lock(mutex_);
        const auto found = folders_.find(folder);
        if (found == folders_.end())
            return std::nullopt;
        return files::FolderEntries{found->second, {}};
    }
    bool SameFileStandsIn(const std::string& path, const std::string& folder) override
    {
        Gate(folder);
        std::lock_guard lock(mutex_);
        const std::string name = path.substr(path.rfind('/') + 1);
        const auto found = folders_.find(folder);
        return found != folders_.end() && std::count(found->second.begin(), found->second.end(), name);
    }
    std::vector<std::string> CompanionsOf(const std::string&) override { return {}; }

private:
    void Gate(const std::string& folder)
    {
        std::unique_lock lock(mutex_);
        ++calls_[folder];
        ++waiting_[folder];
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return !held_.count(folder); });
        --waiting_[folder];
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::vector<std::string>> folders_;
    std::set<std::string> held_;
    std::map<std::string, int> waiting_;
    std::map<std::string, int> calls_;
};

/// Work posted from any thread, run only when the test takes it.
class Posted {
public:
    run::Post Post()
    {
        return [this](std::function<void()> work) {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(work));
            changed_.notify_all();
        };
    }
    /// Runs what was posted; waits up to a few seconds for at least one piece.
    bool RunPosted()
    {
        std::deque<std::function<void()>> taken;
        {
            std::unique_lock lock(mutex_);
            if (!changed_.wait_for(lock, std::chrono::seconds(5), [&] { return !queue_.empty(); }))
                return false;
            taken.swap(queue_);
        }
        for (auto& work : taken)
            work();
        return true;
    }
    bool Empty()
    {
        std::lock_guard lock(mutex_);
        return queue_.empty();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> queue_;
};

} // namespace runtest
