#include "pictures/ReadAhead.h"

#include "pictures/PictureFile.h"

#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace pictures {

namespace {

// What identifies the file on disk: a write moves the change time, whatever
// is done to the modification time.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    bool operator==(const FileStamp& o) const
    {
        return device == o.device && inode == o.inode && size == o.size &&
               modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
               changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
    }
};

std::optional<FileStamp> StampOf(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool SameRequest(const PictureRequest& a, const PictureRequest& b) { return a.fit == b.fit && a.box == b.box; }

struct Job {
    std::string path;
    PictureRequest request;
};

struct Done {
    Job job;
    FileStamp stamp;
    PictureLoad load;
};

// Never destroyed: the program ends without waiting for a decode under way.
class Worker {
public:
    static Worker& Instance()
    {
        static Worker* worker = new Worker;
        return *worker;
    }

    void Start(Job job)
    {
        std::lock_guard lock(mutex_);
        pending_ = std::move(job);
        done_.reset();
        wake_.notify_one();
    }

    std::optional<PictureLoad> Take(const std::string& path, const PictureRequest& request)
    {
        std::unique_lock lock(mutex_);
        auto same = [&](const Job& j) { return j.path == path && SameRequest(j.request, request); };
        // Already decoding just this: waiting costs less than decoding it again.
        finished_.wait(lock, [&] { return !(running_ && same(*running_)) && !(pending_ && same(*pending_)); });
        pending_.reset();
        std::optional<Done> done = std::move(done_);
        done_.reset();
        lock.unlock();
        if (!done || !same(done->job))
            return std::nullopt;
        const auto now = StampOf(path);
        if (!now || !(*now == done->stamp))
            return std::nullopt;
        return std::move(done->load);
    }

    void WaitIdle()
    {
        std::unique_lock lock(mutex_);
        finished_.wait(lock, [this] { return !running_ && !pending_; });
    }

private:
    Worker() { std::thread([this] { Run(); }).detach(); }

    void Run()
    {
        for (;;) {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return pending_.has_value(); });
            running_ = std::move(pending_);
            pending_.reset();
            const Job job = *running_;
            lock.unlock();

            std::optional<Done> done;
            const auto before = StampOf(job.path);
            if (before) {
                PictureLoad load = LoadPictureFile(job.path, job.request);
                const auto after = StampOf(job.path);
                if (after && *after == *before)
                    done = Done{job, *before, std::move(load)};
            }

            lock.lock();
            running_.reset();
            if (!pending_) // a newer job makes this result stale
                done_ = std::move(done);
            lock.unlock();
            finished_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    std::optional<Job> pending_;
    std::optional<Job> running_;
    std::optional<Done> done_;
};

bool g_readAhead = true;

} // namespace

void StartReadAhead(const std::string& path, const PictureRequest& request)
{
    if (g_readAhead && !path.empty())
        Worker::Instance().Start({path, request});
}

std::optional<PictureLoad> TakeReadAhead(const std::string& path, const PictureRequest& request)
{
    if (!g_readAhead)
        return std::nullopt;
    return Worker::Instance().Take(path, request);
}

void SetReadAhead(bool on) { g_readAhead = on; }

namespace testing {
void WaitForReadAhead() { Worker::Instance().WaitIdle(); }
} // namespace testing

} // namespace pictures
