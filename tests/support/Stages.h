#pragma once
// What a scheduler's job hands on, gathered for a test to wait on.

#include "pictures/PictureScheduler.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace testsupport {

class Stages {
public:
    pictures::StageCallback Callback()
    {
        return [this](const pictures::PictureStage& stage) {
            std::lock_guard lock(mutex_);
            stages_.push_back(stage);
            changed_.notify_all();
        };
    }

    /// Until pred holds of the stages so far, ten seconds at most.
    bool WaitFor(const std::function<bool(const std::vector<pictures::PictureStage>&)>& pred)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return pred(stages_); });
    }

    bool WaitForLast()
    {
        return WaitFor([](const auto& s) { return !s.empty() && s.back().last; });
    }

    std::vector<pictures::PictureStage> All()
    {
        std::lock_guard lock(mutex_);
        return stages_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<pictures::PictureStage> stages_;
};

} // namespace testsupport
