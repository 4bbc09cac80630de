#include "pictures/PictureScheduler.h"

#include "pictures/AreaAverage.h"
#include "pictures/DecodeBudget.h"
#include "pictures/DecoderHelpers.h"
#include "pictures/MemoryGiveBack.h"
#include "pictures/PictureFile.h"
#include "pictures/PictureLimits.h"
#include "pictures/PictureMemory.h"
#include "pictures/ProgressiveJpeg.h"
#include "pictures/RowBands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace pictures {

namespace scheduling {

// One picture asked for, by the box, the read-ahead or both. The flags are
// guarded by the scheduler's mutex; the callback and newest by handOn.
struct Job {
    AheadTarget key;
    std::atomic<bool> cancelled{false};
    bool running = false;
    bool shown = false;    // asked by Load: goes ahead of the read-ahead
    bool ahead = false;    // wanted ahead
    bool aheadSlot = false; // runs as a read-ahead
    bool ended = false;    // decoded or cancelled, and counted
    std::uint64_t ticket = 0;
    std::uint64_t claim = 0; // of the read-ahead's share, while under way
    std::optional<FileStamp> keptStamp; // a check of the result served from memory
    std::shared_ptr<Kept> servedFrom;   // that result

    std::mutex handOn; // held while a stage goes to the callback
    StageCallback callback;
    std::optional<PictureStage> newest;
};

struct Kept {
    AheadTarget key;
    FileStamp stamp;
    PictureStage stage;
};

std::uint64_t BytesOf(const Kept& kept)
{
    return std::uint64_t(std::max<qsizetype>(0, kept.stage.load.image.sizeInBytes()));
}

} // namespace scheduling

namespace {

using scheduling::Job;
using scheduling::Kept;
using scheduling::BytesOf;

bool Same(const AheadTarget& a, const AheadTarget& b)
{
    return a.path == b.path && a.request.fit == b.request.fit && a.request.box == b.request.box;
}

QSize Box(const AheadTarget& t) { return t.request.box.expandedTo(QSize(1, 1)); }

// A decode for made, still to end, will serve wanted as well: the same fit,
// and a box at least as large each way, so that its part holds the one
// wanted (Clip) or it has pixels enough for it (Scale).
bool WillServe(const AheadTarget& made, const AheadTarget& wanted)
{
    if (made.path != wanted.path || made.request.fit != wanted.request.fit)
        return false;
    if (made.request.fit == PictureRequest::Fit::Whole || made.request.box == wanted.request.box)
        return true;
    const QSize have = Box(made), need = Box(wanted);
    return have.width() >= need.width() && have.height() >= need.height();
}

// What a finished load for made gives serves wanted: the same request, or a
// picture that holds what wanted shows. A Clip's part then reaches beyond
// the box, pixel for pixel what a full decode shows there; a Scale has at
// least the pixels the box shows it with.
bool Serves(const AheadTarget& made, const PictureLoad& load, const AheadTarget& wanted)
{
    if (made.path != wanted.path || made.request.fit != wanted.request.fit)
        return false;
    if (made.request.box == wanted.request.box)
        return true;
    if (!load.ok() || load.image.isNull())
        return false;
    switch (wanted.request.fit) {
    case PictureRequest::Fit::Whole:
        return true;
    case PictureRequest::Fit::Clip: {
        const QSize need = load.ownSize.boundedTo(Box(wanted));
        return load.part.topLeft() == QPoint(0, 0) && load.part.width() >= need.width() &&
               load.part.height() >= need.height();
    }
    case PictureRequest::Fit::Scale: {
        const QSize need = FittedSize(load.ownSize, Box(wanted));
        return load.part.size() == load.ownSize && load.image.width() >= need.width() &&
               load.image.height() >= need.height();
    }
    }
    return false;
}

bool Serves(const Kept& kept, const AheadTarget& wanted) { return Serves(kept.key, kept.stage.load, wanted); }

// What decodes ahead may hold at once, counted in the one process budget
// beside the decode of the picture on show. One always runs, however large:
// for a 24 MP photo over a full screen that is one at a time, which still
// ends well within a look at the picture on show.
constexpr std::uint64_t kAheadShare = 48ull << 20;

// What the results read ahead may hold beside the picture on show, the most
// wanted first; the next target waits for a step once they hold this much.
constexpr std::uint64_t kKeptShare = 64ull << 20;

constexpr int kMostWorkers = 5;

// Decodes ahead under way at once when the next is stretched: each holds a
// helper and a screenful, and one at a few eighths still ends well within a
// look at the picture on show, which never waits for them.
constexpr int kStretchedAheadAtOnce = 1;

// How often a waiting job looks again at memory others freed outside the scheduler.
constexpr std::chrono::milliseconds kRoomSlice{20};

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
        // The loader's own bounded readers of the header; no decoder runs here.
        const int again = ::open(key.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (again < 0)
            return boxSized;
        struct stat st;
        const std::uint64_t stated = ::fstat(again, &st) == 0 && S_ISREG(st.st_mode) ? StatedDecodeBytes(again) : 0;
        ::close(again);
        return stated ? stated : boxSized;
    }
    const bool whole = key.request.fit == PictureRequest::Fit::Whole;
    for (ssize_t at = 2; at + 4 <= n && head[at] == 0xFF;) {
        const int marker = head[at + 1];
        const ssize_t length = head[at + 2] << 8 | head[at + 3];
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        // At its own size a baseline JPEG holds every pixel, not the box.
        if (whole && frame && marker != 0xC2 && at + 9 <= n)
            return std::uint64_t(head[at + 5] << 8 | head[at + 6]) * std::uint64_t(head[at + 7] << 8 | head[at + 8]) * 4;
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
            return w * h * 2 * std::uint64_t(std::max(1, blocks)) / std::uint64_t(hMax * vMax) +
                   (whole ? w * h * 4 : boxSized);
        }
        if (frame || marker == 0xDA)
            break;
        at += 2 + length;
    }
    return boxSized;
}

// The file as the decode read it: a stamp matching no file when it changed
// or came or went meanwhile.
std::optional<FileStamp> StampAround(const std::optional<FileStamp>& before, const std::optional<FileStamp>& after)
{
    if (!before && !after)
        return std::nullopt;
    if (before && after && *before == *after)
        return before;
    return FileStamp{};
}

bool Stable(const std::optional<FileStamp>& stamp) { return stamp && stamp->size >= 0; }

// Hands stage to whoever asked, unless the job is given up.
void HandOn(Job& job, PictureStage stage)
{
    std::lock_guard hand(job.handOn);
    if (job.cancelled)
        return;
    job.newest = std::move(stage);
    if (job.callback)
        job.callback(*job.newest);
}

std::shared_ptr<Job> NewJob(const AheadTarget& key)
{
    auto job = std::make_shared<Job>();
    job->key = key;
    return job;
}

} // namespace

std::optional<FileStamp> StampOf(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

QSize FittedSize(QSize own, QSize box)
{
    box = box.expandedTo(QSize(1, 1));
    if (own.isEmpty() || (own.width() <= box.width() && own.height() <= box.height()))
        return own;
    const double scale = std::min(double(box.width()) / own.width(), double(box.height()) / own.height());
    // To the nearest pixel, as the viewer draws it: a picture of that size
    // is copied to the screen, where one a pixel larger would be scaled again.
    const auto side = [scale](int length) { return std::max(1, int(std::lround(length * scale))); };
    return QSize(side(own.width()), side(own.height()));
}

namespace {

// Output rows a thread, for a picture this large; fewer make threads cost
// more than they save.
constexpr int kLeastRowsAThread = 96;
constexpr int kMostAveragingThreads = 8;
constexpr std::size_t kAveragingStack = std::size_t(256) << 10;

// Output rows first to end of the mean of the source area each pixel
// covers, byte by byte of four-byte pixels: smooth at any factor. The source
// rows that reach into the band are all it reads.
void AreaRows(const QImage& source, const Columns& columns, const std::vector<Tap>& down, uchar* into,
              qsizetype line, int first, int end)
{
    ReducedDown rows(down, std::size_t(source.width()) * 4, first, end);
    const auto put = [&](int row, const std::uint32_t* sums) { Across(sums, columns, into + line * row); };
    for (int y = rows.FirstRow(); rows.Reaches(y); ++y)
        rows.Add(y, source.constScanLine(y), put);
    rows.End(put);
}

// Each pixel of the result is the mean of the source area it covers (Qt's
// own smooth scaling and painting spread over threads that a helper does not
// start). Row y goes to into + y * line. Apart from source, on a few threads
// in bands of rows. Into source's own memory, at a stride no wider than its
// own, on this thread only: a row is written only once every source row it
// lies over has been read, which bands side by side would not keep.
void AreaAveraged(const QImage& source, QSize to, uchar* into, qsizetype line, bool apart)
{
    const Columns columns = ColumnsFor(TapsFor(source.width(), to.width()), to.width());
    const std::vector<Tap> down = TapsFor(source.height(), to.height());
    const int cores = apart ? CoresHere() : 1;
    const int bands = std::clamp(std::min(cores, to.height() / kLeastRowsAThread), 1, kMostAveragingThreads);
    InBands(bands, kAveragingStack, [&](int k) {
        AreaRows(source, columns, down, into, line, to.height() * k / bands, to.height() * (k + 1) / bands);
    });
}

QImage AreaAveragedApart(const QImage& source, QSize to)
{
    QImage out = NewPicture(to, source.format());
    if (!out.isNull())
        AreaAveraged(source, to, out.bits(), out.bytesPerLine(), true);
    return out;
}

// The reduced picture takes the first rows of the source's own memory, at
// its own stride, and holds the source until it goes.
QImage AreaAveragedInPlace(QImage source, QSize to)
{
    const QImage::Format format = source.format();
    auto* held = new QImage(std::move(source));
    uchar* bits = held->bits(); // its only holder: no copy
    const qsizetype bytesPerLine = qsizetype(to.width()) * 4;
    AreaAveraged(*held, to, bits, bytesPerLine, false);
    return QImage(bits, to.width(), to.height(), bytesPerLine, format,
                  [](void* info) { delete static_cast<QImage*>(info); }, held);
}

} // namespace

PictureLoad ReducedToFit(PictureLoad load, QSize box, Reuse reuse)
{
    if (!load.ok() || load.image.isNull() || load.part.size() != load.ownSize)
        return load;
    const QImage::Format format = load.image.format();
    if (format != QImage::Format_RGB32 && format != QImage::Format_ARGB32_Premultiplied)
        return load;
    const QSize fitted = FittedSize(load.ownSize, box);
    if (load.image.width() <= fitted.width() || load.image.height() <= fitted.height())
        return load;
    // Read-only memory is copied by bits() first: correct, just no saving.
    const bool inPlace = reuse == Reuse::SourceMemory && load.image.isDetached();
    if (inPlace) {
        load.image = AreaAveragedInPlace(std::move(load.image), fitted);
        return load;
    }
    QImage reduced = AreaAveragedApart(load.image, fitted);
    if (!reduced.isNull())
        load.image = std::move(reduced);
    return load;
}

namespace {

// As many as the viewer reads ahead (four) and one for the picture on show,
// no more: each one that decodes keeps a helper process, and its memory, of
// its own.
int WorkersFor(int workers)
{
    const int cores = int(std::thread::hardware_concurrency());
    return workers > 0 ? workers : std::clamp(cores - 1, 2, kMostWorkers);
}

DecodeFunction InHelpersUnlessGiven(DecodeFunction decode, int workers)
{
    if (decode)
        return decode;
    HelperSettings settings;
    settings.program = DecoderProgram();
    // At most one for each worker and a spare: a helper that ends after a
    // RAW or a damaged file is replaced while the spare takes the next
    // picture. None is kept spare beside a busy one: a read-ahead no longer
    // wanted gives its helper back at its next rows, about as soon as a new
    // one would start.
    settings.helpers = workers + 1;
    settings.spares = 0;
    settings.memoryLimit = kMaxDecodeBytes;
    return ThroughHelpers(std::make_shared<DecoderHelpers>(std::move(settings)));
}

} // namespace

PictureScheduler::PictureScheduler(DecodeFunction decode, int workers)
    : decode_(InHelpersUnlessGiven(std::move(decode), WorkersFor(workers))), workerCount_(WorkersFor(workers))
{
    for (int i = 0; i < workerCount_; ++i)
        workers_.emplace_back([this] { Work(); });
}

PictureScheduler::~PictureScheduler()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (const std::shared_ptr<Job>& job : std::vector(jobs_))
            Cancel(job);
    }
    wake_.notify_all();
    room_.notify_all();
    for (std::thread& worker : workers_)
        worker.join();
}

PictureScheduler& PictureScheduler::Shared()
{
    static PictureScheduler* shared = new PictureScheduler;
    return *shared;
}

Asked PictureScheduler::Load(const std::string& path, const PictureRequest& request, StageCallback onStage)
{
    const AheadTarget key{path, request};
    std::lock_guard lock(mutex_);
    Asked asked;
    asked.ticket = nextTicket_++;
    std::shared_ptr<Job> job;
    if (const std::shared_ptr<Kept> kept = FindKept(key)) {
        // Served at once; a worker looks at the file and says whether it still stands.
        asked.ready = kept->stage;
        job = NewJob(key);
        job->keptStamp = kept->stamp;
        job->servedFrom = kept;
        jobs_.push_back(job);
        ++counts_.hits;
        MakeLast(kept);
    } else if (!(job = Find(key))) {
        job = NewJob(key);
        jobs_.push_back(job);
    }
    job->shown = true;
    job->ticket = asked.ticket;
    {
        std::lock_guard hand(job->handOn);
        job->callback = std::move(onStage);
        if (job->newest && job->callback)
            job->callback(*job->newest);
    }
    wake_.notify_all();
    room_.notify_all(); // a read-ahead waiting for room now runs as the picture on show
    return asked;
}

void PictureScheduler::Drop(std::uint64_t ticket)
{
    std::lock_guard lock(mutex_);
    auto found = std::find_if(jobs_.begin(), jobs_.end(), [&](const auto& j) { return j->ticket == ticket; });
    if (found == jobs_.end())
        return;
    const std::shared_ptr<Job> job = *found;
    {
        std::lock_guard hand(job->handOn);
        job->callback = nullptr;
    }
    job->ticket = 0;
    job->shown = false;
    if (!job->ahead || job->keptStamp)
        Cancel(job);
}

void PictureScheduler::ReadAhead(const std::vector<AheadTarget>& targets)
{
    std::lock_guard lock(mutex_);
    if (!readAhead_)
        return;
    targets_.clear();
    for (const AheadTarget& t : targets) {
        const bool twice = std::any_of(targets_.begin(), targets_.end(), [&](const AheadTarget& o) { return Same(o, t); });
        if (!t.path.empty() && !twice)
            targets_.push_back(t);
    }
    const std::size_t keptBefore = kept_.size();
    std::erase_if(kept_, [this](const auto& k) { return k != last_ && !Wanted(*k); });
    for (const std::shared_ptr<Job>& job : std::vector(jobs_)) {
        job->ahead = Wanted(job->key) && !job->keptStamp;
        if (!job->ahead && !job->shown)
            Cancel(job);
    }
    for (const AheadTarget& t : targets_) {
        if (!FindKept(t) && !Find(t)) {
            jobs_.push_back(NewJob(t));
            jobs_.back()->ahead = true;
        }
    }
    wake_.notify_all();
    if (kept_.size() < keptBefore)
        GiveBackFreeMemory();
}

void PictureScheduler::SetReadAhead(bool on)
{
    std::lock_guard lock(mutex_);
    readAhead_ = on;
    if (on)
        return;
    targets_.clear();
    kept_.clear();
    last_.reset();
    GiveBackFreeMemory();
    for (const std::shared_ptr<Job>& job : std::vector(jobs_)) {
        job->ahead = false;
        if (!job->shown)
            Cancel(job);
    }
}

PictureScheduler::Counts PictureScheduler::Tally() const
{
    std::lock_guard lock(mutex_);
    return counts_;
}

void PictureScheduler::WaitUntilIdle()
{
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return jobs_.empty(); });
}

// Under mutex_: the picture on show first, then the most wanted read-ahead
// while a worker stays free for the next picture on show.
std::shared_ptr<PictureScheduler::Job> PictureScheduler::NextJob()
{
    for (const std::shared_ptr<Job>& job : jobs_) {
        if (!job->running && job->shown)
            return job;
    }
    if (aheadRunning_ >= std::max(1, workerCount_ - 1))
        return nullptr;
    // What the more wanted targets hold or will: a result's own bytes, else
    // what a Clip or Scale for the box holds at most. The one on show is
    // kept anyway, and the first target always runs.
    std::uint64_t held = 0;
    for (const AheadTarget& t : targets_) {
        if (held >= kKeptShare)
            return nullptr;
        if (const std::shared_ptr<Kept> kept = FindKept(t)) {
            if (kept != last_)
                held += BytesOf(*kept);
            continue;
        }
        std::shared_ptr<Job> job = Find(t);
        if (job && !job->running) {
            const bool stretched = job->key.request.fit == PictureRequest::Fit::Scale;
            return stretched && aheadRunning_ >= kStretchedAheadAtOnce ? nullptr : job;
        }
        if (t.request.fit != PictureRequest::Fit::Whole)
            held += std::uint64_t(Box(t).width()) * std::uint64_t(Box(t).height()) * 4;
    }
    return nullptr;
}

void PictureScheduler::Work()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        std::shared_ptr<Job> job;
        wake_.wait(lock, [&] { return stopping_ || (job = NextJob()); });
        if (stopping_)
            return;
        job->running = true;
        job->aheadSlot = !job->shown;
        if (job->aheadSlot)
            ++aheadRunning_;
        lock.unlock();
        Run(job);
        lock.lock();
        if (job->aheadSlot)
            --aheadRunning_;
        aheadClaimed_ -= std::exchange(job->claim, 0);
        std::erase(jobs_, job);
        idle_.notify_all();
        wake_.notify_all();
        room_.notify_all();
    }
}

void PictureScheduler::Run(const std::shared_ptr<Job>& job)
{
    if (job->keptStamp && ServeKept(job))
        return;
    if (!WaitForRoom(job))
        return;
    {
        std::lock_guard lock(mutex_);
        ++counts_.started;
    }
    // The identity a sort checks is the one the pixels were read from.
    const std::optional<FileStamp> before = StampOf(job->key.path);
    PictureLoad load = Decode(job, before);
    const std::optional<FileStamp> after = StampOf(job->key.path);
    Finish(job, PictureStage{std::move(load), StampAround(before, after), true});
}

// On the worker: the result served from memory stands while the file is
// the one it was read from. Else it is forgotten and decoded afresh.
bool PictureScheduler::ServeKept(const std::shared_ptr<Job>& job)
{
    const std::optional<FileStamp> now = StampOf(job->key.path);
    std::unique_lock lock(mutex_);
    auto kept = std::find(kept_.begin(), kept_.end(), job->servedFrom);
    if (kept == kept_.end() || !now || !(*now == *job->keptStamp) || !((*kept)->stamp == *job->keptStamp)) {
        if (kept != kept_.end() && (!now || !(*now == (*kept)->stamp))) {
            if (last_ == *kept)
                last_.reset();
            kept_.erase(kept);
        }
        job->servedFrom.reset();
        return false;
    }
    job->servedFrom.reset();
    PictureStage stage = (*kept)->stage;
    stage.unchanged = true;
    if (job->cancelled)
        return true;
    job->ended = true;
    lock.unlock();
    HandOn(*job, std::move(stage));
    return true;
}

// A read-ahead starts once its memory fits in its share beside the decodes
// under way; the picture on show never waits here. False when given up.
bool PictureScheduler::WaitForRoom(const std::shared_ptr<Job>& job)
{
    const std::uint64_t need = job->shown ? 0 : MemoryFor(job->key);
    std::unique_lock lock(mutex_);
    for (;;) {
        if (job->cancelled)
            return false;
        const std::uint64_t held = DecodeBytesReserved();
        // Held bytes of the read-aheads under way count twice until their
        // decodes end: stricter, never looser.
        if (job->shown || (aheadClaimed_ == 0 && held == 0) || aheadClaimed_ + held + need <= kAheadShare)
            break;
        room_.wait_for(lock, kRoomSlice);
    }
    job->claim = need;
    aheadClaimed_ += need;
    return true;
}

// Runs the decode until it is given up or has memory enough: a budget that
// is short for a moment is waited for here, never handed on as a verdict.
PictureLoad PictureScheduler::Decode(const std::shared_ptr<Job>& job, const std::optional<FileStamp>& before)
{
    const std::function<void(PictureLoad)> coarse = [&](PictureLoad load) {
        HandOn(*job, PictureStage{std::move(load), before, false});
    };
    PictureRequest request = job->key.request;
    request.ahead = job->aheadSlot;
    const DecodeCall call{job->key.path, request, coarse, job->cancelled};
    for (;;) {
        PictureLoad load = decode_(call);
        if (load.error != message::kBudgetBusy || job->cancelled)
            return load;
        std::unique_lock lock(mutex_);
        room_.wait_for(lock, kRoomSlice, [&] { return job->cancelled.load(); });
    }
}

void PictureScheduler::Finish(const std::shared_ptr<Job>& job, PictureStage stage)
{
    {
        std::lock_guard lock(mutex_);
        if (job->cancelled)
            return;
        job->ended = true;
        ++counts_.decoded;
        Keep(*job, stage);
    }
    HandOn(*job, std::move(stage));
}

// Under mutex_: a result that stands for the file, for a target or the last load.
void PictureScheduler::Keep(const Job& job, const PictureStage& stage)
{
    const bool forNow = FailedForNow(stage.load.error) || !Stable(stage.file);
    if (!readAhead_ || forNow || !(job.shown || Wanted(job.key)))
        return;
    std::erase_if(kept_, [&](const auto& k) {
        const bool replaced = Same(k->key, job.key);
        if (replaced && last_ == k)
            last_.reset();
        return replaced;
    });
    kept_.push_back(std::make_shared<Kept>(Kept{job.key, *stage.file, stage}));
    if (job.shown)
        MakeLast(kept_.back());
}

// Under mutex_: the job is given up, at its next scanline or scan when under way.
void PictureScheduler::Cancel(const std::shared_ptr<Job>& job)
{
    if (!job->ended) {
        job->ended = true;
        ++counts_.abandoned;
    }
    job->cancelled = true;
    if (!job->running)
        std::erase(jobs_, job);
    idle_.notify_all();
    room_.notify_all();
}

// Under mutex_: the last load is kept for a step back; the one before goes unless wanted.
void PictureScheduler::MakeLast(const std::shared_ptr<Kept>& kept)
{
    if (last_ && last_ != kept && !Wanted(*last_))
        std::erase(kept_, last_);
    last_ = kept;
}

// Under mutex_: a decode for key serves a target.
bool PictureScheduler::Wanted(const AheadTarget& key) const
{
    return std::any_of(targets_.begin(), targets_.end(), [&](const AheadTarget& t) { return WillServe(key, t); });
}

bool PictureScheduler::Wanted(const Kept& kept) const
{
    return std::any_of(targets_.begin(), targets_.end(), [&](const AheadTarget& t) { return Serves(kept, t); });
}

// Under mutex_: the job that will serve key and is still wanted, queued or
// under way; one for just that request first.
std::shared_ptr<PictureScheduler::Job> PictureScheduler::Find(const AheadTarget& key) const
{
    auto found = std::find_if(jobs_.begin(), jobs_.end(),
                              [&](const auto& j) { return !j->cancelled && Same(j->key, key); });
    if (found == jobs_.end())
        found = std::find_if(jobs_.begin(), jobs_.end(), [&](const auto& j) {
            return !j->cancelled && !j->keptStamp && WillServe(j->key, key);
        });
    return found == jobs_.end() ? nullptr : *found;
}

// Under mutex_: a finished result that serves key; one for just that request first.
std::shared_ptr<PictureScheduler::Kept> PictureScheduler::FindKept(const AheadTarget& key) const
{
    auto found = std::find_if(kept_.begin(), kept_.end(), [&](const auto& k) { return Same(k->key, key); });
    if (found == kept_.end())
        found = std::find_if(kept_.begin(), kept_.end(), [&](const auto& k) { return Serves(*k, key); });
    return found == kept_.end() ? nullptr : *found;
}

namespace testing {
void WaitUntilIdle() { PictureScheduler::Shared().WaitUntilIdle(); }
PictureScheduler::Counts Counts() { return PictureScheduler::Shared().Tally(); }
} // namespace testing

} // namespace pictures
