/*
 * Decodes pictures on one worker thread and hands them over in stages. LoadInSteps queues a Decode
 * and blocks until the worker has stored a first picture in it. Later pictures are posted to the
 * event loop, where they replace the Holder's newest and call Refined, and TakePendingPicture
 * hands them out. The Holder, a child of the box's widget, names the current decode, so a picture
 * from a replaced one is ignored. The Decode's mutex guards first and complete; the Holder has no
 * lock and belongs to the window's thread.
 */
#include "toolkit/detail/PictureSteps.h"

#include "pictures/PictureFile.h"
#include "pictures/ProgressiveJpeg.h"
#include "pictures/ReadAhead.h"
#include "toolkit/PictureBox.h"
#include "toolkit/detail/Native.h"

#include <QCoreApplication>
#include <QObject>
#include <QPointer>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace toolkit {

namespace {

using pictures::PictureLoad;
using pictures::PictureRequest;

bool SameRequest(const PictureRequest& a, const PictureRequest& b) { return a.fit == b.fit && a.box == b.box; }

// One decode in steps, between the window's thread and the worker.
struct Decode {
    std::string path;
    PictureRequest request;
    std::atomic<bool> wanted{true};
    QPointer<QObject> holder; // touched on the window's thread only

    std::mutex mutex;
    std::condition_variable firstIn;
    std::optional<PictureLoad> first; // what the load returns
    bool complete = false;            // first is the full picture: nothing will follow
};

// What a box has under way, kept on its widget so that it goes with it.
class Holder : public QObject {
public:
    Holder(const PictureBox* box, QWidget* widget) : QObject(widget), box(box) { setObjectName(kName); }
    ~Holder() override
    {
        // The worker may still share the decode, so it is told to stop rather than destroyed here.
        if (pending)
            pending->wanted = false;
    }

    static constexpr const char* kName = "sorvane-picture-steps";
    const PictureBox* box;
    std::shared_ptr<Decode> pending;
    PictureLoad newest; // of the pending decode
    bool newestIsFull = false;
};

Holder* HolderOf(const PictureBox& box, bool create)
{
    QWidget* widget = NativeWidget(box);
    if (!widget)
        return nullptr;
    // Holder has no Q_OBJECT, so findChild cannot search for its type: the name is the key, and
    // the cast relies on no other direct child bearing it.
    if (auto* found = widget->findChild<QObject*>(QLatin1String(Holder::kName), Qt::FindDirectChildrenOnly))
        return static_cast<Holder*>(found);
    return create ? new Holder(&box, widget) : nullptr;
}

// On the window's thread: a sharper picture lands only while its decode is
// still the box's pending one.
void Post(const std::shared_ptr<Decode>& decode, PictureLoad load, bool last)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) // the program is ending
        return;
    QMetaObject::invokeMethod(
        app,
        [decode, load, last] {
            auto* holder = static_cast<Holder*>(decode->holder.data());
            // Tested when the call is delivered, not when it is posted: by then the widget may be
            // gone, which leaves holder null, or another load may have replaced the decode.
            if (!holder || holder->pending != decode)
                return;
            holder->newest = load;
            holder->newestIsFull = last;
            // Called last: the handler may call TakePendingPicture, which needs newest in place
            // and, for the full picture, clears pending.
            if (holder->box->Refined)
                holder->box->Refined();
        },
        Qt::QueuedConnection);
}

void Run(const std::shared_ptr<Decode>& decode)
{
    pictures::EarlyPictures early;
    early.wanted = [&decode] { return decode->wanted.load(); };
    early.show = [&decode](PictureLoad load) {
        std::unique_lock lock(decode->mutex);
        // The first picture goes to the thread waiting in LoadInSteps. If the load shows three
        // early ones, the first is returned there, two are posted, and the full one is posted
        // after them.
        if (!decode->first) {
            decode->first = std::move(load);
            decode->firstIn.notify_all();
            return;
        }
        lock.unlock();
        Post(decode, std::move(load), false);
    };
    PictureLoad full = pictures::LoadPictureFile(decode->path, decode->request, &early);
    std::unique_lock lock(decode->mutex);
    // No early picture came, so the load's own result, whatever it holds, must release the waiter;
    // otherwise LoadInSteps would go on blocking.
    if (!decode->first) {
        decode->first = std::move(full);
        decode->complete = true;
        decode->firstIn.notify_all();
        return;
    }
    lock.unlock();
    if (decode->wanted)
        Post(decode, std::move(full), true);
}

// One thread for all boxes, decodes in the order asked; a dropped one stops
// at its next row. Never destroyed: the program ends without waiting for it.
class Worker {
public:
    static Worker& Instance()
    {
        static Worker* worker = new Worker;
        return *worker;
    }

    void Add(std::shared_ptr<Decode> decode)
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(decode));
        wake_.notify_one();
    }

    void WaitIdle()
    {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
    }

private:
    Worker() { std::thread([this] { Loop(); }).detach(); }

    void Loop()
    {
        for (;;) {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return !queue_.empty(); });
            std::shared_ptr<Decode> decode = std::move(queue_.front());
            queue_.pop_front();
            // Set under the same lock as the pop, so that WaitIdle cannot find the queue empty and
            // the worker idle while this decode has yet to run.
            busy_ = true;
            lock.unlock();
            Run(decode);
            lock.lock();
            busy_ = false;
            lock.unlock();
            idle_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::shared_ptr<Decode>> queue_;
    bool busy_ = false;
};

} // namespace

std::optional<PictureLoad> TakePendingPicture(const std::string& path, const PictureRequest& request,
                                              const PictureBox& box)
{
    Holder* holder = HolderOf(box, false);
    if (!holder || !holder->pending || holder->pending->path != path || !SameRequest(holder->pending->request, request))
        return std::nullopt;
    // Copied first, because DropSteps clears the holder's newest.
    PictureLoad newest = holder->newest;
    if (holder->newestIsFull)
        DropSteps(box);
    return newest;
}

void DropSteps(const PictureBox& box)
{
    Holder* holder = HolderOf(box, false);
    if (!holder)
        return;
    if (holder->pending)
        holder->pending->wanted = false;
    holder->pending.reset();
    holder->newest = PictureLoad();
    holder->newestIsFull = false;
}

PictureLoad LoadInSteps(const std::string& path, const PictureRequest& request, const PictureBox& box)
{
    // Comes first, for the plain load below as well: the single worker has to get past the old
    // decode before it reaches the new one, which this thread waits for.
    DropSteps(box);
    Holder* holder = HolderOf(box, true);
    if (!holder || !pictures::DecodesInSteps(path))
        return pictures::LoadThroughReadAhead(path, request);
    auto decode = std::make_shared<Decode>();
    decode->path = path;
    decode->request = request;
    decode->holder = holder;
    Worker::Instance().Add(decode);

    std::unique_lock lock(decode->mutex);
    decode->firstIn.wait(lock, [&] { return decode->first.has_value(); });
    PictureLoad first = std::move(*decode->first);
    const bool more = !decode->complete;
    lock.unlock();
    if (more) {
        // The worker may have posted a sharper picture already. It still finds its decode pending,
        // since queued calls run from the event loop, after this function has returned.
        holder->pending = decode;
        holder->newest = first;
    }
    return first;
}

namespace testing {
void WaitForPictureSteps() { Worker::Instance().WaitIdle(); }
} // namespace testing

} // namespace toolkit
