#pragma once
// The one owner of pictures that arrive later: the picture on show and the
// ones read ahead share one queue, one budget and one set of workers, and a
// picture is decoded at most once for what is asked of it.

#include "pictures/PictureRequest.h"

#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pictures {

/// What identifies a file on disk: a write moves the change time, whatever is
/// done to the modification time. A stamp with size -1 matches no file.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    timespec modified{};
    timespec changed{};

    bool operator==(const FileStamp& o) const
    {
        return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
               modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
               changed.tv_nsec == o.changed.tv_nsec;
    }
};

/// The stamp of the file path names, links followed; nullopt when there is none.
std::optional<FileStamp> StampOf(const std::string& path);

/// The size of a picture of own size drawn whole over box, proportions kept,
/// each side rounded to the nearest pixel; own itself when it fits.
QSize FittedSize(QSize own, QSize box);

/// Where ReducedToFit may put the reduced picture.
enum class Reuse {
    None,        ///< memory of its own
    SourceMemory ///< the first rows of the source's, when it is the source's only holder
};

/// A Scale result with more pixels than the box shows it with, reduced to
/// FittedSize smoothly: the box draws it the same, from less memory. In
/// the source's memory, the source is not held beside it while it is made.
PictureLoad ReducedToFit(PictureLoad load, QSize box, Reuse reuse = Reuse::None);

/// One decode as the scheduler runs it, on a worker.
struct DecodeCall {
    const std::string& path;
    const PictureRequest& request;
    /// Hands a coarser picture of the same part and size as the last one.
    const std::function<void(PictureLoad)>& coarse;
    /// Set when nobody wants the picture any more: the decode may stop at once.
    const std::atomic<bool>& cancelled;
};

/// What a worker runs to decode a picture; returns the full picture. A result
/// failing as "not enough memory beside the pictures being decoded" is tried
/// again once other decodes give memory back.
using DecodeFunction = std::function<PictureLoad(const DecodeCall&)>;

/// The decode of this process: LoadPictureFile, with coarse pictures of a
/// large progressive JPEG, waiting for the budget for as long as the call is
/// not cancelled.
PictureLoad DecodeFile(const DecodeCall& call);

/// One picture a job hands on: a coarser one first for a decode in steps,
/// the full one last.
struct PictureStage {
    PictureLoad load;
    /// The file as it was read: nullopt when there was none, a stamp that
    /// matches no file when it changed meanwhile.
    std::optional<FileStamp> file;
    bool last = false;
    /// Only with last: the file is still the one the result served from
    /// memory was read from, and load is that result again.
    bool unchanged = false;
};

/// Called on a worker, or on the asking thread while it joins a job; it
/// must not call back into the scheduler (it only posts, say).
using StageCallback = std::function<void(const PictureStage&)>;

namespace scheduling {
struct Job;
struct Kept;
} // namespace scheduling

/// A load that a later step may ask for.
struct AheadTarget {
    std::string path;
    PictureRequest request; ///< Whole (own size, for a zoom), Clip or Scale
};

/// What Load gives at once.
struct Asked {
    std::uint64_t ticket = 0; ///< for Drop; its stages come through the callback
    /// A finished result already in memory, when there is one; the file's
    /// stamp is then checked on a worker, and the callback is handed either
    /// the same result marked unchanged or the stages of a fresh decode.
    std::optional<PictureStage> ready;
};

class PictureScheduler {
public:
    /// workers 0: one for each core the window's thread leaves idle, from two
    /// to five. No decode given: each worker's decodes run in a helper
    /// process of its own (pictures/DecoderHelpers.h), started here.
    explicit PictureScheduler(DecodeFunction decode = {}, int workers = 0);
    /// Cancels every job and waits for the workers to end.
    ~PictureScheduler();
    PictureScheduler(const PictureScheduler&) = delete;
    PictureScheduler& operator=(const PictureScheduler&) = delete;

    /// The process's scheduler; never destroyed, so the program ends without
    /// waiting for a decode under way.
    static PictureScheduler& Shared();

    /// Asks for path as it will be shown, ahead of everything read ahead.
    /// Never waits for the disk or a decoder: a job for the same request
    /// already queued or under way is joined, with its newest stage handed
    /// on at once; a finished one is served from memory without looking at
    /// the disk. onStage then gets each stage of it, the last one last.
    /// A job or result of the same fit that holds what request shows serves
    /// it too: one for a box at least as large each way, or a finished
    /// Scale with pixels enough, or a Clip whose part holds the box.
    Asked Load(const std::string& path, const PictureRequest& request, StageCallback onStage);

    /// Gives up what ticket asked for: no stage of it reaches its callback
    /// once this returns. A job still wanted ahead goes on as a read-ahead.
    void Drop(std::uint64_t ticket);

    /// Replaces what is wanted ahead, the most wanted first. Results for
    /// targets still wanted are kept, and so is the last load; a decode no
    /// longer wanted is cancelled, and nothing else is kept.
    void ReadAhead(const std::vector<AheadTarget>& targets);

    /// Reading ahead is on unless switched off; off, every load decodes and
    /// nothing is kept.
    void SetReadAhead(bool on);

    struct Counts {
        int started = 0;   ///< decodes begun on a worker
        int decoded = 0;   ///< of those, ended and handed on, not cancelled
        int abandoned = 0; ///< jobs cancelled before they ended
        int hits = 0;      ///< loads served from memory
    };
    Counts Tally() const;

    /// Returns once no job is queued or under way; what they handed on may
    /// still wait in the asker's event loop.
    void WaitUntilIdle();

private:
    using Job = scheduling::Job;
    using Kept = scheduling::Kept;

    void Work();
    std::shared_ptr<Job> NextJob();
    void Run(const std::shared_ptr<Job>& job);
    bool ServeKept(const std::shared_ptr<Job>& job);
    bool WaitForRoom(const std::shared_ptr<Job>& job);
    PictureLoad Decode(const std::shared_ptr<Job>& job, const std::optional<FileStamp>& before);
    void Finish(const std::shared_ptr<Job>& job, PictureStage stage);
    void Keep(const Job& job, const PictureStage& stage);
    void Cancel(const std::shared_ptr<Job>& job);
    void MakeLast(const std::shared_ptr<Kept>& kept);
    bool Wanted(const AheadTarget& key) const;
    bool Wanted(const Kept& kept) const;
    std::shared_ptr<Job> Find(const AheadTarget& key) const;
    std::shared_ptr<Kept> FindKept(const AheadTarget& key) const;

    const DecodeFunction decode_;
    int workerCount_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::condition_variable room_; // a decode ended: memory may be free
    std::vector<std::shared_ptr<Job>> jobs_; // queued and under way
    std::vector<AheadTarget> targets_;       // the most wanted first
    std::vector<std::shared_ptr<Kept>> kept_; // finished, for targets and the last load
    std::shared_ptr<Kept> last_; // the last load's result, kept for a step back
    std::uint64_t nextTicket_ = 1;
    int aheadRunning_ = 0;
    std::uint64_t aheadClaimed_ = 0; // what the read-aheads under way will hold
    bool readAhead_ = true;
    bool stopping_ = false;
    Counts counts_;
    std::vector<std::thread> workers_;
};

namespace testing {
/// The shared scheduler's: returns once no job is queued or under way.
void WaitUntilIdle();
PictureScheduler::Counts Counts();
} // namespace testing

} // namespace pictures
