#include "pictures/ReadAhead.h"

#include "pictures/DecodeBudget.h"
#include "pictures/PictureFile.h"

#include <QFile>
#include <QImageReader>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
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

bool Same(const AheadTarget& a, const AheadTarget& b)
{
    return a.path == b.path && a.request.fit == b.request.fit && a.request.box == b.request.box;
}

// A finished load; no stamp when the file changed or vanished while it was read.
struct Done {
    AheadTarget key;
    std::optional<FileStamp> stamp;
    PictureLoad load;
};

// Decodes path with the stamps either side: the result stands for the file
// only when nothing changed it meanwhile.
Done Decode(const AheadTarget& key)
{
    Done done{key, StampOf(key.path), {}};
    if (!done.stamp)
        return done;
    done.load = LoadPictureFile(key.path, key.request);
    const auto after = StampOf(key.path);
    if (!after || !(*after == *done.stamp))
        done.stamp.reset();
    return done;
}

// One worker for each core the window's thread leaves idle.
int WorkerCount(std::size_t targets)
{
    const int cores = int(std::thread::hardware_concurrency());
    return std::clamp(cores - 1, 1, std::max(1, int(targets)));
}

// What decodes ahead may hold at once, pictures and decoders' working memory
// together. One decode always runs, however large, as a step's own would.
constexpr std::uint64_t kAheadBudget = 128ull << 20;

// The memory a decode of key will take, from the file's header: a
// progressive JPEG holds all its coefficients (two bytes each), every other
// format but baseline JPEG is decoded whole, and baseline JPEG only ever
// holds about the box.
std::uint64_t MemoryFor(const AheadTarget& key)
{
    const QSize box = key.request.box.expandedTo(QSize(1, 1));
    const std::uint64_t boxSized = std::uint64_t(box.width()) * std::uint64_t(box.height()) * 16;
    const int fd = ::open(key.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return boxSized;
    unsigned char head[64 * 1024];
    const ssize_t n = ::pread(fd, head, sizeof head, 0);
    ::close(fd);
    if (n < 4)
        return boxSized;
    if (head[0] != 0xFF || head[1] != 0xD8) {
        const QSize size = QImageReader(QFile::decodeName(QByteArray::fromStdString(key.path))).size();
        return size.isValid() ? std::uint64_t(size.width()) * std::uint64_t(size.height()) * 4 : boxSized;
    }
    for (ssize_t at = 2; at + 4 <= n && head[at] == 0xFF;) {
        const int marker = head[at + 1];
        const ssize_t length = head[at + 2] << 8 | head[at + 3];
        if (marker == 0xC2 && at + 4 + length <= n && length >= 8) { // progressive frame header
            const unsigned char* sof = head + at + 4;
            const std::uint64_t h = sof[1] << 8 | sof[2], w = sof[3] << 8 | sof[4];
            const int components = sof[5];
            int hMax = 1, vMax = 1, blocks = 0;
            for (int c = 0; c < components && 6 + 3 * c + 1 < length; ++c) {
                hMax = std::max(hMax, sof[7 + 3 * c] >> 4);
                vMax = std::max(vMax, sof[7 + 3 * c] & 15);
            }
            for (int c = 0; c < components && 6 + 3 * c + 1 < length; ++c)
                blocks += (sof[7 + 3 * c] >> 4) * (sof[7 + 3 * c] & 15);
            return w * h * 2 * std::uint64_t(std::max(1, blocks)) / std::uint64_t(hMax * vMax) + boxSized;
        }
        if ((marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) ||
            marker == 0xDA)
            break;
        at += 2 + length;
    }
    return boxSized;
}

struct Running {
    AheadTarget key;
    std::shared_ptr<std::atomic<bool>> cancel;
};

// Never destroyed: the program ends without waiting for a decode under way.
class Pool {
public:
    static Pool& Instance()
    {
        static Pool* pool = new Pool;
        return *pool;
    }

    void Arm(const std::vector<AheadTarget>& targets)
    {
        std::lock_guard lock(mutex_);
        targets_.clear();
        for (const AheadTarget& t : targets) {
            if (t.request.fit != PictureRequest::Fit::Whole && !t.path.empty() && !Wanted(t))
                targets_.push_back(t);
        }
        std::erase_if(done_, [this](const Done& d) { return !Wanted(d.key) && !(last_ && Same(*last_, d.key)); });
        for (Running& r : running_) {
            if (!Wanted(r.key))
                r.cancel->store(true);
        }
        budget_.notify_all();
        for (int n = WorkerCount(targets_.size()); workers_ < n; ++workers_)
            std::thread([this] { Work(); }).detach();
        wake_.notify_all();
    }

    // Off the window's thread a load may wait for the decode of just this
    // that is under way, rather than start it over, unless its own caller
    // gives it up meanwhile.
    void Join(const AheadTarget& key)
    {
        std::unique_lock lock(mutex_);
        auto underWay = [&] {
            return std::any_of(running_.begin(), running_.end(),
                               [&](const Running& r) { return Same(r.key, key) && !r.cancel->load(); });
        };
        while (underWay() && !DecodeAbandoned())
            idle_.wait_for(lock, std::chrono::milliseconds(5));
    }

    // A finished result for key. Else the caller decodes it itself, and a
    // decode of it under way is given up, unless the caller only looks and
    // means to wait for that decode elsewhere.
    std::optional<PictureLoad> Take(const AheadTarget& key, bool onlyLook = false)
    {
        std::lock_guard lock(mutex_);
        // A step never waits: what it would wait for, it decodes itself.
        for (Running& r : running_) {
            if (!onlyLook && Same(r.key, key))
                r.cancel->store(true);
        }
        budget_.notify_all();
        auto found = std::find_if(done_.begin(), done_.end(), [&](const Done& d) { return Same(d.key, key); });
        const auto now = found == done_.end() || !found->stamp ? std::nullopt : StampOf(key.path);
        if (!now || !(*now == *found->stamp)) {
            // The caller decodes it now: no worker starts on it again meanwhile.
            if (!onlyLook)
                std::erase_if(targets_, [&](const AheadTarget& t) { return Same(t, key); });
            return std::nullopt;
        }
        PictureLoad load = found->load;
        MakeLast(key);
        ++counts_.hits;
        return load;
    }

    void Keep(Done done)
    {
        std::lock_guard lock(mutex_);
        const AheadTarget key = done.key;
        std::erase_if(done_, [&](const Done& d) { return Same(d.key, key); });
        done_.push_back(std::move(done));
        MakeLast(key);
    }

    // A step's own decode counts against the budget too and comes first: the
    // decodes ahead that do not fit beside it give way (and start again
    // after it), and none starts beside it. The step never waits.
    void Reserve(std::uint64_t bytes)
    {
        std::lock_guard lock(mutex_);
        reserved_ += bytes;
        if (reserved_ > kAheadBudget) {
            for (Running& r : running_)
                r.cancel->store(true);
        }
    }

    void Release(std::uint64_t bytes)
    {
        std::lock_guard lock(mutex_);
        reserved_ -= bytes;
        budget_.notify_all();
    }

    void Forget()
    {
        std::lock_guard lock(mutex_);
        done_.clear();
        last_.reset();
    }

    void WaitIdle()
    {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return running_.empty() && !NextJob(); });
    }

    testing::ReadAheadCounts Counts()
    {
        std::lock_guard lock(mutex_);
        return counts_;
    }

private:
    Pool() = default;

    // The last load is kept for a step back; the one before goes unless wanted.
    void MakeLast(const AheadTarget& key)
    {
        if (last_ && !Same(*last_, key) && !Wanted(*last_)) {
            const AheadTarget old = *last_;
            std::erase_if(done_, [&](const Done& d) { return Same(d.key, old); });
        }
        last_ = key;
    }

    bool Wanted(const AheadTarget& key) const
    {
        return std::any_of(targets_.begin(), targets_.end(), [&](const AheadTarget& t) { return Same(t, key); });
    }

    // The most wanted target neither done nor under way.
    std::optional<AheadTarget> NextJob() const
    {
        for (const AheadTarget& t : targets_) {
            const bool done = std::any_of(done_.begin(), done_.end(), [&](const Done& d) { return Same(d.key, t); });
            const bool running =
                std::any_of(running_.begin(), running_.end(), [&](const Running& r) { return Same(r.key, t); });
            if (!done && !running)
                return t;
        }
        return std::nullopt;
    }

    void Work()
    {
        // A decode ahead that finds the budget taken simply gives way.
        SetDecodeWaitForThisThread(std::chrono::milliseconds(0));
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return NextJob().has_value(); });
            Running job{*NextJob(), std::make_shared<std::atomic<bool>>(false)};
            running_.push_back(job);
            lock.unlock();

            // The one place a decode ahead reserves its memory.
            const std::uint64_t need = MemoryFor(job.key);
            lock.lock();
            budget_.wait(lock, [&] { return job.cancel->load() || reserved_ == 0 || reserved_ + need <= kAheadBudget; });
            if (job.cancel->load()) {
                std::erase_if(running_, [&](const Running& r) { return r.cancel == job.cancel; });
                idle_.notify_all();
                wake_.notify_all();
                continue;
            }
            reserved_ += need;
            ++counts_.started;
            lock.unlock();

            SetAbandonFlagForThisThread(job.cancel.get());
            std::optional<Done> done = Decode(job.key);
            SetAbandonFlagForThisThread(nullptr);
            // Abandoned, or no room beside the step's own decode: that says
            // nothing of the file, so nothing is kept for it.
            const bool gaveUp = FailedForNow(done->load.error);

            lock.lock();
            reserved_ -= need;
            budget_.notify_all();
            std::erase_if(running_, [&](const Running& r) { return r.cancel == job.cancel; });
            if (gaveUp)
                ++counts_.abandoned;
            if (!gaveUp && !job.cancel->load() && Wanted(job.key))
                done_.push_back(std::move(*done));
            lock.unlock();
            done.reset(); // an unwanted picture is freed outside the lock
            idle_.notify_all();
            wake_.notify_all();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::condition_variable budget_;
    std::uint64_t reserved_ = 0; // of kAheadBudget, by the decodes under way
    std::vector<AheadTarget> targets_; // the most wanted first
    std::vector<Done> done_;           // for targets, and the last load
    std::optional<AheadTarget> last_;  // the last load a step made or took
    std::vector<Running> running_;
    int workers_ = 0;
    testing::ReadAheadCounts counts_;
};

std::atomic<bool> g_readAhead{true};

} // namespace

void ReadAhead(const std::vector<AheadTarget>& targets)
{
    if (g_readAhead)
        Pool::Instance().Arm(targets);
}

PictureLoad LoadThroughReadAhead(const std::string& path, const PictureRequest& request, bool joinUnderWay)
{
    // A whole picture at its own size is never kept: only box-sized results are.
    if (!g_readAhead || path.empty() || request.fit == PictureRequest::Fit::Whole)
        return LoadPictureFile(path, request);
    const AheadTarget key{path, request};
    Pool& pool = Pool::Instance();
    if (joinUnderWay)
        pool.Join(key);
    if (std::optional<PictureLoad> ahead = pool.Take(key))
        return std::move(*ahead);
    const std::uint64_t need = MemoryFor(key);
    pool.Reserve(need);
    Done done = Decode(key);
    pool.Release(need);
    if (!done.stamp) // vanished or changed while read: load it as it is now
        return LoadPictureFile(path, request);
    PictureLoad load = done.load;
    if (FailedForNow(load.error)) // abandoned, or no room: says nothing of the file
        return load;
    pool.Keep(std::move(done));
    return load;
}

std::optional<PictureLoad> TakeReadAhead(const std::string& path, const PictureRequest& request)
{
    if (!g_readAhead || path.empty() || request.fit == PictureRequest::Fit::Whole)
        return std::nullopt;
    return Pool::Instance().Take({path, request}, /*onlyLook=*/true);
}

void SetReadAhead(bool on)
{
    g_readAhead = on;
    if (!on) {
        Pool::Instance().Arm({});
        Pool::Instance().Forget();
    }
}

namespace testing {
void WaitForReadAhead() { Pool::Instance().WaitIdle(); }
ReadAheadCounts Counts() { return Pool::Instance().Counts(); }
} // namespace testing

} // namespace pictures
