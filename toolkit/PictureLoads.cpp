#include "toolkit/detail/PictureLoads.h"

#include "pictures/DecodeBudget.h"
#include "pictures/ReadAhead.h"

#include <QCoreApplication>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace toolkit {

LoadedFile LoadFile(const std::string& path, const pictures::PictureRequest& request)
{
    const auto before = files::IdentityOf(path);
    LoadedFile loaded{pictures::LoadThroughReadAhead(path, request, /*joinUnderWay=*/true), std::nullopt};
    const auto after = files::IdentityOf(path);
    if (before && after)
        loaded.file = *before == *after ? before : files::FileIdentity{}; // changed meanwhile: matches nothing
    else if (before || after)
        loaded.file = files::FileIdentity{};
    return loaded;
}

namespace {

// On the window's thread: the picture lands only while nobody abandoned it.
void Deliver(std::shared_ptr<PendingLoad> pending, LoadedFile loaded)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) // the program is ending
        return;
    QMetaObject::invokeMethod(
        app,
        [pending = std::move(pending), loaded = std::move(loaded)]() mutable {
            if (pending->abandoned)
                return;
            pending->arrived = std::move(loaded);
            if (pending->onArrival)
                pending->onArrival();
        },
        Qt::QueuedConnection);
}

// One thread for every box, one load at a time. Never destroyed: the program
// ends without waiting for a decode under way.
class Loader {
public:
    static Loader& Instance()
    {
        static Loader* loader = new Loader;
        return *loader;
    }

    void Add(std::shared_ptr<PendingLoad> pending)
    {
        std::lock_guard lock(mutex_);
        if (next_) {
            next_->abandoned = true;
            ++counts_.abandoned;
        }
        next_ = std::move(pending);
        wake_.notify_one();
    }

    testing::LoadCounts Counts()
    {
        std::lock_guard lock(mutex_);
        return counts_;
    }

private:
    Loader() { std::thread([this] { Loop(); }).detach(); }

    void Loop()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return next_ != nullptr; });
            std::shared_ptr<PendingLoad> pending = std::move(next_);
            next_.reset();
            if (pending->abandoned) {
                ++counts_.abandoned;
                continue;
            }
            lock.unlock();
            pictures::SetAbandonFlagForThisThread(&pending->abandoned);
            LoadedFile loaded = LoadFile(pending->path, pending->request);
            pictures::SetAbandonFlagForThisThread(nullptr);
            // A load that found no room in the budget still says so on show.
            const bool gaveUp = pending->abandoned;
            if (!gaveUp)
                Deliver(std::move(pending), std::move(loaded));
            lock.lock();
            ++(gaveUp ? counts_.abandoned : counts_.decoded);
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::shared_ptr<PendingLoad> next_; // the newest load not yet begun
    testing::LoadCounts counts_;
};

} // namespace

void StartLoad(std::shared_ptr<PendingLoad> pending) { Loader::Instance().Add(std::move(pending)); }

namespace testing {
LoadCounts Counts() { return Loader::Instance().Counts(); }
} // namespace testing

} // namespace toolkit
