#pragma once
// A disk made of names in memory whose calls can be held at a gate, as a
// mount whose server stopped holds them; and a window's thread that is the
// test's own, taking posted work when the test says.

#include "files/FolderListing.h"
#include "run/Disk.h"
#include "run/Post.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace runtest {

class FakeDisk : public run::Disk {
public:
    ~FakeDisk() override { OpenAll(); }

    /// folder lists files, in one batch; a folder never given cannot be opened.
    void Put(const std::string& folder, std::vector<std::string> files) { PutBatches(folder, {std::move(files)}); }
    /// A read of folder hands its files in these batches, in this order, each
    /// in natural order as a real read hands them.
    void PutBatches(const std::string& folder, std::vector<std::vector<std::string>> batches)
    {
        for (auto& batch : batches)
            files::SortNatural(batch);
        std::lock_guard lock(mutex_);
        folders_[folder] = std::move(batches);
    }
    /// Calls about folder wait until Open(folder); a gate left shut opens by
    /// itself after ten seconds. With batches, a read of folder hands that many
    /// batches first and then waits.
    void Hold(const std::string& folder, int batches = 0)
    {
        std::lock_guard lock(mutex_);
        held_[folder] = batches;
        changed_.notify_all();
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

    std::optional<std::vector<std::string>> ListFolder(const std::string& folder, const run::FilesBatch& batch) override
    {
        Gate(folder, 0);
        std::vector<std::vector<std::string>> batches;
        {
            std::lock_guard lock(mutex_);
            const auto found = folders_.find(folder);
            if (found == folders_.end())
                return std::nullopt;
            batches = found->second;
        }
        for (std::size_t i = 0; i < batches.size(); ++i) {
            if (i > 0)
                Gate(folder, int(i));
            if (!batches[i].empty()) // as a real read, which hands no empty batch
                batch(std::move(batches[i]));
        }
        Gate(folder, int(batches.size())); // held after its last batch, the read is not done
        return std::vector<std::string>();
    }
    bool SameFileStandsIn(const std::string& path, const std::string& folder) override
    {
        Gate(folder, 0);
        std::lock_guard lock(mutex_);
        const std::string name = path.substr(path.rfind('/') + 1);
        const auto found = folders_.find(folder);
        if (found == folders_.end())
            return false;
        for (const auto& batch : found->second)
            if (std::count(batch.begin(), batch.end(), name))
                return true;
        return false;
    }
    std::vector<std::string> CompanionsOf(const std::string&) override { return {}; }

private:
    // Each call counts once, at its first gate; it waits at the gate held.
    void Gate(const std::string& folder, int batches)
    {
        std::unique_lock lock(mutex_);
        if (batches == 0)
            ++calls_[folder];
        const auto held = held_.find(folder);
        if (held == held_.end() || held->second != batches)
            return;
        ++waiting_[folder];
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(10), [&] {
            const auto still = held_.find(folder);
            return still == held_.end() || still->second != batches;
        });
        --waiting_[folder];
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::vector<std::vector<std::string>>> folders_;
    std::map<std::string, int> held_; // folder: the batches a read hands before it waits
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
