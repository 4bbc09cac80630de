// The scheduler with fake decodes held at a gate until the test opens it:
// what runs first, what runs once, what is given up, what comes in stages,
// and that the asking thread never waits for any of it.

#include "pictures/PictureScheduler.h"

#include "pictures/DecodeBudget.h"
#include "pictures/PictureLimits.h"
#include "tests/support/Stages.h"
#include "tests/support/TempDir.h"

#include <QImage>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <set>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using pictures::DecodeCall;
using pictures::PictureLoad;
using pictures::PictureRequest;
using pictures::PictureScheduler;
using pictures::PictureStage;
using testsupport::Stages;

// Test requests share this box, so two askings for one path are the same request. The size is also
// what Gate hands back as the full picture, which lets a check on the image size tell it from the
// 10 by 8 coarse one.
const PictureRequest kBox{PictureRequest::Fit::Scale, QSize(40, 30)};

// A load that stands for a whole picture at its own size: ownSize and part both match the image,
// so nothing in it says it was cut or reduced.
PictureLoad Filled(QSize size, Qt::GlobalColor colour)
{
    PictureLoad load;
    load.image = QImage(size, QImage::Format_RGB32);
    load.image.fill(colour);
    load.ownSize = size;
    load.part = QRect(QPoint(0, 0), size);
    return load;
}

// Each decode is recorded as it starts, hands a coarse picture first when
// asked to, and then waits until the test opens its path (or it is cancelled).
class Gate {
public:
    explicit Gate(bool coarseFirst = false) : coarseFirst_(coarseFirst) {}

    // The function handed out keeps a bare pointer to this gate, so the gate must outlive the
    // scheduler that calls it. The tests declare the gate first, and it is therefore destroyed
    // last.
    pictures::DecodeFunction Decode()
    {
        return [this](const DecodeCall& call) { return Run(call); };
    }

    // A path can be opened before its decode begins, and it stays open. A later decode of the same
    // path then passes straight through.
    void Open(const std::string& path)
    {
        std::lock_guard lock(mutex_);
        open_.insert(path);
        changed_.notify_all();
    }

    // The count covers the starts of all paths since the gate was made, repeated decodes included.
    // After ten seconds the wait gives false, so a scheduler that starts too little fails the test
    // and does not hang it.
    bool WaitStarted(std::size_t count)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return started_.size() >= count; });
    }

    // The count goes up after call.coarse has returned, so a successful wait on a coarse-first
    // gate means the scheduler has already been given the coarse picture, not merely that it is on
    // its way.
    bool WaitCoarseHanded(int count)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return coarseHanded_ >= count; });
    }

    // Hands out a copy made under the lock, since workers may add to the list while the test looks
    // at it.
    std::vector<std::string> Started()
    {
        std::lock_guard lock(mutex_);
        return started_;
    }

    std::vector<std::string> Cancelled()
    {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }

private:
    PictureLoad Run(const DecodeCall& call)
    {
        {
            // This lock ends with its block. The coarse call below goes out into the scheduler,
            // and holding the mutex across it would shut out the test and the other decodes
            // meanwhile.
            std::lock_guard lock(mutex_);
            started_.push_back(call.path);
            changed_.notify_all();
        }
        if (coarseFirst_)
            call.coarse(Filled(QSize(10, 8), Qt::gray));
        std::unique_lock lock(mutex_);
        ++coarseHanded_;
        changed_.notify_all();
        // The token is an atomic nobody notifies: looked at between short waits.
        while (!open_.count(call.path) && !call.cancelled)
            changed_.wait_for(lock, std::chrono::milliseconds(2));
        // The token is asked before the picture is made, so a decode that is both opened and
        // cancelled counts as cancelled. CancelTest leans on this: it opens a after giving it up
        // and still expects a in the cancelled list.
        if (call.cancelled) {
            cancelled_.push_back(call.path);
            return {};
        }
        return Filled(QSize(40, 30), Qt::blue);
    }

    const bool coarseFirst_;
    // Guards the open set, both lists and the coarse count. Workers and the test thread use them
    // together; coarseFirst_ is const and needs no lock.
    std::mutex mutex_;
    // Shared by tests waiting for different counts and decodes waiting for different paths, which
    // is why each change notifies all waiters and not one.
    std::condition_variable changed_;
    std::set<std::string> open_;
    std::vector<std::string> started_;
    std::vector<std::string> cancelled_;
    int coarseHanded_ = 0;
};

// Until pred holds, ten seconds at most, for state no condition variable tells of.
bool WaitUntil(const std::function<bool()>& pred)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        // Looked at only after pred has failed, so a condition that already holds is reported as
        // true however late it is.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Files that exist, so that results have stamps and may be kept; the fake
// decodes never read them.
struct Files {
    // Must stay above the paths: members are set up in the order they are declared, and each path
    // is built from this directory.
    testsupport::TempDir temp;
    std::string a = temp / "a", b = temp / "b", c = temp / "c", d = temp / "d";
    Files()
    {
        // One byte each, so that a test can later write something longer and be sure the size
        // differs.
        for (const std::string& path : {a, b, c, d})
            testsupport::WriteFile(path, "x");
    }
};

// Boils the stages down to their last flags: {false, true} reads as a coarse picture followed by
// the final one, {false} as a coarse picture with nothing after it.
std::vector<bool> Lasts(const std::vector<PictureStage>& stages)
{
    std::vector<bool> lasts;
    for (const PictureStage& s : stages)
        lasts.push_back(s.last);
    return lasts;
}

// --- the picture on show goes first --------------------------------------------

struct OrderCase {
    const char* name;
    int workers;
    bool openFirstReadAhead; // with one worker the load waits for the decode under way
};

// GoogleTest finds this overload through the argument's type and shows the case by its name in a
// failure, where it would otherwise dump the bytes of the struct.
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class ShownFirstTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(ShownFirstTest, ThePictureOnShowStartsBeforeTheReadAheadStillQueued)
{
    Files f;
    Gate gate;
    PictureScheduler scheduler(gate.Decode(), GetParam().workers);
    scheduler.ReadAhead({{f.a, kBox}, {f.b, kBox}, {f.c, kBox}});
    // The load must not be asked for before a is under way. Otherwise d could go ahead of all
    // three, and the order checked below would not be settled.
    ASSERT_TRUE(gate.WaitStarted(1));
    Stages shown;
    scheduler.Load(f.d, kBox, shown.Callback());
    // A single worker is stuck in a until a is opened, so d could never start. With two workers a
    // stays shut, and d starting anyway shows that the read-ahead had left a worker free.
    if (GetParam().openFirstReadAhead)
        gate.Open(f.a);

    ASSERT_TRUE(gate.WaitStarted(2));
    EXPECT_EQ(gate.Started()[0], f.a);
    EXPECT_EQ(gate.Started()[1], f.d);
    // All paths are opened only after the second start has been checked, so b and c cannot slip
    // into the places being tested.
    for (const std::string& path : {f.a, f.b, f.c, f.d})
        gate.Open(path);
    ASSERT_TRUE(shown.WaitForLast());
    scheduler.WaitUntilIdle();
    // Once d has been served, the read-ahead goes on in the order it was asked for. With two
    // workers this also needs b and c to run one after the other, not side by side.
    EXPECT_EQ(gate.Started(), (std::vector<std::string>{f.a, f.d, f.b, f.c}));
}

INSTANTIATE_TEST_SUITE_P(Workers, ShownFirstTest,
                         ::testing::Values(OrderCase{"OneWorker", 1, true}, OrderCase{"ReadAheadLeavesAWorkerFree", 2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- decoded once per request ----------------------------------------------------

enum class Asking { ReadAheadThenLoad, LoadThenReadAhead, ReadAheadFinishedThenLoad };

struct OnceCase {
    const char* name;
    Asking asking;
};

void PrintTo(const OnceCase& c, std::ostream* os) { *os << c.name; }

class DecodedOnceTest : public ::testing::TestWithParam<OnceCase> {};

TEST_P(DecodedOnceTest, BothTheReadAheadAndTheBoxGetOneDecode)
{
    Files f;
    Gate gate;
    // Three workers leave room for a second decode of a to start at once if the two askings were
    // not joined, and it would then show in the started list.
    PictureScheduler scheduler(gate.Decode(), 3);
    Stages shown;
    pictures::Asked asked;
    switch (GetParam().asking) {
    case Asking::ReadAheadThenLoad:
        scheduler.ReadAhead({{f.a, kBox}});
        // Makes sure the load meets a decode that is already running, not one still waiting in the
        // queue.
        ASSERT_TRUE(gate.WaitStarted(1));
        asked = scheduler.Load(f.a, kBox, shown.Callback());
        gate.Open(f.a);
        break;
    case Asking::LoadThenReadAhead:
        asked = scheduler.Load(f.a, kBox, shown.Callback());
        ASSERT_TRUE(gate.WaitStarted(1));
        scheduler.ReadAhead({{f.a, kBox}});
        gate.Open(f.a);
        break;
    case Asking::ReadAheadFinishedThenLoad:
        scheduler.ReadAhead({{f.a, kBox}});
        gate.Open(f.a);
        // The result has to be in memory before the load asks for it; without this wait the load
        // might only join the decode.
        scheduler.WaitUntilIdle();
        asked = scheduler.Load(f.a, kBox, shown.Callback());
        // An assertion that ends the test, because the next line reads through ready.
        ASSERT_TRUE(asked.ready) << "served from memory";
        EXPECT_EQ(asked.ready->load.image.size(), QSize(40, 30));
        break;
    }
    // The callback brings a last stage in all three cases, even when Load has already returned the
    // picture from memory.
    ASSERT_TRUE(shown.WaitForLast());
    scheduler.WaitUntilIdle();
    EXPECT_EQ(gate.Started(), std::vector<std::string>{f.a});
    EXPECT_EQ(scheduler.Tally().decoded, 1);
    // Only the load answered from memory is told that its picture is unchanged. The other two
    // receive a picture they did not have yet, so the flag is false for them.
    EXPECT_EQ(shown.All().back().unchanged, GetParam().asking == Asking::ReadAheadFinishedThenLoad);
    EXPECT_EQ(shown.All().back().load.image.size(), QSize(40, 30));
    // Whoever asked, the result stays for the next load.
    Stages again;
    // The second load of the same request finds the result ready whether a read-ahead or a load
    // caused the decode, and the count below stays at one.
    EXPECT_TRUE(scheduler.Load(f.a, kBox, again.Callback()).ready);
    ASSERT_TRUE(again.WaitForLast());
    EXPECT_EQ(gate.Started().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Askers, DecodedOnceTest,
                         ::testing::Values(OnceCase{"ReadAheadThenLoad", Asking::ReadAheadThenLoad},
                                           OnceCase{"LoadThenReadAhead", Asking::LoadThenReadAhead},
                                           OnceCase{"ReadAheadFinishedThenLoad", Asking::ReadAheadFinishedThenLoad}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PictureSchedulerTest, AResultFromMemoryIsReplacedWhenTheWorkerFindsTheFileChanged)
{
    Files f;
    Gate gate;
    PictureScheduler scheduler(gate.Decode(), 2);
    // Opened once for both decodes: the gate does not shut again, so the second one needs no
    // further help.
    gate.Open(f.a);
    scheduler.ReadAhead({{f.a, kBox}});
    scheduler.WaitUntilIdle();
    // The text goes from 1 byte to 13. The size alone gives the change away, even if both writes
    // fall within one tick of the file's time stamp.
    testsupport::WriteFile(f.a, "a longer file");

    Stages shown;
    const pictures::Asked asked = scheduler.Load(f.a, kBox, shown.Callback());
    // What comes back here is the old picture. The change is found afterwards by a worker, which
    // decodes again and sends the new picture through the callback.
    ASSERT_TRUE(asked.ready) << "memory is looked at without the disk";
    ASSERT_TRUE(shown.WaitForLast());
    EXPECT_FALSE(shown.All().back().unchanged);
    EXPECT_EQ(gate.Started().size(), 2u) << "decoded afresh";
    ASSERT_TRUE(shown.All().back().file);
    // The stage carries the size of the rewritten file, 13 bytes, so the stamp kept with the new
    // picture belongs to the new contents.
    EXPECT_EQ(shown.All().back().file->size, off_t(std::string("a longer file").size()));
}

// --- given up ----------------------------------------------------------------------

enum class Superseded { DroppedLoad, ReplacedReadAhead, ReadAheadSwitchedOff };

struct CancelCase {
    const char* name;
    Superseded how;
};

void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

class CancelTest : public ::testing::TestWithParam<CancelCase> {};

TEST_P(CancelTest, ASupersededJobIsCancelledAndHandsNothingOn)
{
    Files f;
    Gate gate;
    PictureScheduler scheduler(gate.Decode(), 3);
    Stages first, second;
    if (GetParam().how == Superseded::DroppedLoad) {
        const std::uint64_t ticket = scheduler.Load(f.a, kBox, first.Callback()).ticket;
        // Waiting for the start means a running decode is given up here, not a queued one. A job
        // that never started would not reach the gate's cancelled list.
        ASSERT_TRUE(gate.WaitStarted(1));
        scheduler.Drop(ticket);
        scheduler.Load(f.b, kBox, second.Callback());
    } else {
        scheduler.ReadAhead({{f.a, kBox}});
        ASSERT_TRUE(gate.WaitStarted(1));
        if (GetParam().how == Superseded::ReplacedReadAhead)
            scheduler.ReadAhead({{f.b, kBox}});
        else
            scheduler.SetReadAhead(false);
        // Where b has just been asked for as read-ahead, this load shares its one decode. Where
        // read-ahead was switched off, b is decoded for the load alone, which shows that loads
        // still work. Either way one decode finishes.
        scheduler.Load(f.b, kBox, second.Callback());
    }
    // Opening a as well means that a decode wrongly left running would finish and be counted,
    // making decoded 2, instead of holding up WaitUntilIdle.
    gate.Open(f.a);
    gate.Open(f.b);
    ASSERT_TRUE(second.WaitForLast());
    scheduler.WaitUntilIdle();
    EXPECT_EQ(gate.Cancelled(), std::vector<std::string>{f.a});
    // This tells something only in the dropped case, since the read-ahead cases never hand this
    // callback to the scheduler.
    EXPECT_TRUE(first.All().empty());
    EXPECT_EQ(scheduler.Tally().abandoned, 1);
    EXPECT_EQ(scheduler.Tally().decoded, 1);
}

INSTANTIATE_TEST_SUITE_P(Ways, CancelTest,
                         ::testing::Values(CancelCase{"DroppedLoad", Superseded::DroppedLoad},
                                           CancelCase{"ReplacedReadAhead", Superseded::ReplacedReadAhead},
                                           CancelCase{"ReadAheadSwitchedOff", Superseded::ReadAheadSwitchedOff}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- stages ------------------------------------------------------------------------

struct StagesCase {
    const char* name;
    bool dropAfterCoarse;
    std::vector<bool> lasts; ///< of the stages that arrive
};

void PrintTo(const StagesCase& c, std::ostream* os) { *os << c.name; }

class StagesTest : public ::testing::TestWithParam<StagesCase> {};

TEST_P(StagesTest, CoarseThenFullThroughOneCallbackAndNothingAfterADrop)
{
    Files f;
    Gate gate(/*coarseFirst=*/true);
    PictureScheduler scheduler(gate.Decode(), 2);
    Stages shown;
    const std::uint64_t ticket = scheduler.Load(f.a, kBox, shown.Callback()).ticket;
    // The drop has to come after the coarse stage has arrived; an earlier one could leave no stage
    // at all, and front() below needs at least one.
    ASSERT_TRUE(shown.WaitFor([](const auto& s) { return !s.empty(); }));
    if (GetParam().dropAfterCoarse)
        scheduler.Drop(ticket);
    gate.Open(f.a);
    // Once the scheduler is idle, a stage sent after the drop would have had its chance to arrive,
    // so its absence means something.
    scheduler.WaitUntilIdle();
    // After a drop no last stage comes, and waiting for one would fail the test.
    if (!GetParam().dropAfterCoarse) {
        ASSERT_TRUE(shown.WaitForLast());
    }
    const std::vector<PictureStage> stages = shown.All();
    EXPECT_EQ(Lasts(stages), GetParam().lasts);
    EXPECT_EQ(stages.front().load.image.size(), QSize(10, 8)) << "coarse first";
    if (stages.size() == 2) {
        EXPECT_EQ(stages.back().load.image.size(), QSize(40, 30));
    }
}

INSTANTIATE_TEST_SUITE_P(Drops, StagesTest,
                         ::testing::Values(StagesCase{"Kept", false, {false, true}},
                                           StagesCase{"DroppedAfterCoarse", true, {false}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PictureSchedulerTest, AJoinerIsHandedTheNewestStageAtOnce)
{
    Files f;
    Gate gate(/*coarseFirst=*/true);
    PictureScheduler scheduler(gate.Decode(), 2);
    scheduler.ReadAhead({{f.a, kBox}});
    // The coarse picture must already be with the scheduler, or the joiner might get it later
    // through the callback and the check right after Load would depend on timing.
    ASSERT_TRUE(gate.WaitCoarseHanded(1));

    Stages shown;
    scheduler.Load(f.a, kBox, shown.Callback());
    // Read without any waiting: the coarse stage has to be in the callback's hands by the time
    // Load returns.
    EXPECT_EQ(Lasts(shown.All()), std::vector<bool>{false}) << "the coarse picture already out";
    gate.Open(f.a);
    ASSERT_TRUE(shown.WaitForLast());
    EXPECT_EQ(Lasts(shown.All()), (std::vector<bool>{false, true}));
    EXPECT_EQ(gate.Started().size(), 1u);
}

// --- the asking thread --------------------------------------------------------------

TEST(PictureSchedulerTest, AskingNeverWaitsForADecodeHeldAtItsGate)
{
    Files f;
    Gate gate;
    PictureScheduler scheduler(gate.Decode(), 2);
    Stages shown, other;
    scheduler.Load(f.a, kBox, shown.Callback());
    ASSERT_TRUE(gate.WaitStarted(1));
    // Each of these returns while the decode of a is held.
    const std::uint64_t joined = scheduler.Load(f.a, kBox, shown.Callback()).ticket;
    scheduler.ReadAhead({{f.a, kBox}, {f.b, kBox}});
    scheduler.Load(f.c, kBox, other.Callback());
    // Gives up only the second asking for a; the first load's ticket is not dropped.
    scheduler.Drop(joined);
    scheduler.ReadAhead({});
    scheduler.SetReadAhead(false);
    (void)scheduler.Tally();
    EXPECT_TRUE(shown.All().empty());
    // Only c is opened. It finishes while a is still held, so a held decode does not stop the
    // other worker, and a itself can leave the gate only through its cancel token.
    gate.Open(f.c);
    ASSERT_TRUE(other.WaitForLast());
}

// --- the budget -----------------------------------------------------------------------

enum class Decoder { TheRealOne, OneThatRefusesWhenShort };

struct BudgetCase {
    const char* name;
    Decoder decoder;
};

void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.name; }

class ShortBudgetTest : public ::testing::TestWithParam<BudgetCase> {};

// A decode that fails as the real one would without waiting.
PictureLoad RefusingDecode(const DecodeCall& call, std::atomic<int>& refusals)
{
    // Asks for 4 MiB, which covers the 4,000,000 bytes of a 1000 by 1000 picture at four bytes a
    // pixel, and does not wait for it. With only 1 MiB left over by the test, this is refused at
    // once.
    const pictures::DecodeReservation held = pictures::ReserveDecode(4u << 20, std::chrono::milliseconds(0));
    if (!held.held()) {
        ++refusals;
        PictureLoad load;
        // The busy message marks a failure that may pass. The test expects the scheduler to try
        // again after it and not to hand it on as the result.
        load.error = pictures::message::kBudgetBusy;
        return load;
    }
    return Filled(call.request.box, Qt::green);
}

TEST_P(ShortBudgetTest, AJobWaitsForTheBudgetOffTheAskingThreadAndThenSucceeds)
{
    testsupport::TempDir temp;
    const std::string path = temp / "picture.png";
    QImage picture(1000, 1000, QImage::Format_RGB32);
    picture.fill(Qt::green);
    ASSERT_TRUE(picture.save(QString::fromStdString(path)));
    std::atomic<int> refusals{0};
    const bool real = GetParam().decoder == Decoder::TheRealOne;
    PictureScheduler scheduler(real ? pictures::DecodeFile
                                    : pictures::DecodeFunction([&](const DecodeCall& c) { return RefusingDecode(c, refusals); }),
                               2);
    // Takes all but 1 MiB of the budget before the load is asked for, too little for either
    // decoder. It sits in an optional so that the test can give it back at a chosen moment.
    std::optional<pictures::DecodeReservation> others =
        pictures::ReserveDecode(pictures::kMaxDecodeBytes - (1u << 20), std::chrono::milliseconds(0));
    ASSERT_TRUE(others->held());

    Stages shown;
    EXPECT_FALSE(scheduler.Load(path, {PictureRequest::Fit::Clip, QSize(1000, 1000)}, shown.Callback()).ready);
    // Started, and held up by the budget: nothing can come while others hold it.
    const auto started = [&] { return scheduler.Tally().started == 1 && (real || refusals >= 2); };
    // The real decoder shows from outside only that it has started. The refusing one must have
    // been turned away at least twice, which proves a retry, while the tally still counts a single
    // start.
    ASSERT_TRUE(WaitUntil(started));
    EXPECT_TRUE(shown.All().empty());
    // Gives the budget back, and only now can the job succeed.
    others.reset();

    ASSERT_TRUE(shown.WaitForLast());
    const PictureStage last = shown.All().back();
    EXPECT_TRUE(last.load.ok()) << last.load.error;
    EXPECT_NE(last.load.error, pictures::message::kBudgetBusy);
    EXPECT_EQ(last.load.image.size(), QSize(1000, 1000));
}

INSTANTIATE_TEST_SUITE_P(Decoders, ShortBudgetTest,
                         ::testing::Values(BudgetCase{"TheRealOne", Decoder::TheRealOne},
                                           BudgetCase{"OneThatRefusesWhenShort", Decoder::OneThatRefusesWhenShort}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the reduction a Scale result comes through -------------------------------

struct FitCase {
    const char* name;
    QSize own;
    QSize box;
    QSize fitted;
};

void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }

class FittedSizeTest : public ::testing::TestWithParam<FitCase> {};

// The size the viewer draws a fitted picture at, each side to the nearest
// pixel: a picture made at it is copied to the screen, not scaled again.
TEST_P(FittedSizeTest, IsTheDrawnSizeToTheNearestPixel)
{
    EXPECT_EQ(pictures::FittedSize(GetParam().own, GetParam().box), GetParam().fitted);
}

// For 5000 by 3000 in 1572 by 929 the height is the tighter side: 5000 * 929 / 3000 is 1548.33,
// giving 1548. For 4000 by 3000 in 1000 by 749 the width comes to 998.67 and rounds up to 999. A
// picture smaller than the box is not enlarged, and a side that would round to 0, such as 1 * 100
// / 3000, is kept at 1.
INSTANTIATE_TEST_SUITE_P(
    Sizes, FittedSizeTest,
    ::testing::Values(FitCase{"WideRoundedDown", {5000, 3000}, {1572, 929}, {1548, 929}},
                      FitCase{"TallRoundedDown", {3000, 5000}, {929, 1572}, {929, 1548}},
                      FitCase{"RoundedUp", {4000, 3000}, {1000, 749}, {999, 749}},
                      FitCase{"ExactlyTheBoxInBothWays", {3000, 2000}, {1500, 1000}, {1500, 1000}},
                      FitCase{"FitsAsItIs", {800, 600}, {1572, 929}, {800, 600}},
                      FitCase{"NeverBelowAPixel", {1, 3000}, {100, 100}, {1, 100}}),
    [](const auto& info) { return std::string(info.param.name); });

struct ReduceCase {
    const char* name;
    QSize from;
    QSize box;
    QImage::Format format = QImage::Format_RGB32;
};

void PrintTo(const ReduceCase& c, std::ostream* os) { *os << c.name; }

class ReducedToFitTest : public ::testing::TestWithParam<ReduceCase> {};

// Noise, so that a share going to the wrong pixel shows; premultiplied
// pixels keep each colour within their alpha.
QImage Noise(QSize size, QImage::Format format)
{
    QImage image(size, format);
    // A fixed start gives the same noise in every run, so a failure can be repeated.
    std::uint32_t state = 12345;
    for (int y = 0; y < size.height(); ++y) {
        // Writing whole QRgb values is right only for formats of 32 bits a pixel, which both
        // formats used here are.
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            state = state * 1664525u + 1013904223u;
            const int a = format == QImage::Format_RGB32 ? 255 : int(state >> 24);
            // The remainder keeps a colour between 0 and its alpha: a byte of 250 under alpha 99
            // becomes 250 % 100 = 50. With alpha 255 the byte stays as it is.
            const auto part = [&](int shift) { return a == 0 ? 0 : int((state >> shift) & 0xFF) % (a + 1); };
            row[x] = qRgba(part(0), part(8), part(16), a);
        }
    }
    return image;
}

// The mean of the source area an output pixel covers, each source pixel
// weighted by how much of it lies within, one channel (byte) of four.
double AreaMean(const QImage& source, QSize to, int ox, int oy, int channel)
{
    // The two factors are worked out apart, since rounding the fitted size can make them differ: 5
    // by 700 reduced to 1 by 100 gives 5 across and 7 down.
    const double fx = double(source.width()) / to.width(), fy = double(source.height()) / to.height();
    // From 1001 columns to 500 the factor is 2.002, so output column 1 covers 2.002 to 4.004:
    // 0.998 of source column 2, all of column 3 and 0.004 of column 4.
    const double left = ox * fx, right = (ox + 1) * fx, top = oy * fy, bottom = (oy + 1) * fy;
    double sum = 0;
    // The upper bound is held to the picture's height because rounding in the doubles may put
    // bottom a hair past the last row, and ceil would then step outside the image.
    for (int y = int(top); y < std::min(source.height(), int(std::ceil(bottom))); ++y) {
        const double wy = std::min(bottom, y + 1.0) - std::max(top, double(y));
        const uchar* row = source.constScanLine(y);
        for (int x = int(left); x < std::min(source.width(), int(std::ceil(right))); ++x)
            sum += row[4 * x + channel] * wy * (std::min(right, x + 1.0) - std::max(left, double(x)));
    }
    // The weights add up to the covered area, fx * fy, so dividing by it gives the mean.
    return sum / (fx * fy);
}

// Large pictures are reduced on several threads in bands of rows: no row at a
// band's edge may lose or double the share of a source row.
TEST_P(ReducedToFitTest, EachPixelIsTheMeanOfTheSourceAreaItCovers)
{
    const ReduceCase& c = GetParam();
    PictureLoad load;
    load.image = Noise(c.from, c.format);
    load.ownSize = c.from;
    load.part = QRect(QPoint(0, 0), c.from);
    // QImage shares its pixels, so this costs no copy, and it keeps the original at hand for
    // AreaMean once load has been moved away.
    const QImage source = load.image;

    const PictureLoad reduced = pictures::ReducedToFit(std::move(load), c.box);
    // Ends the test on a wrong size, as the loops below compare pixel by pixel on the strength of
    // it.
    ASSERT_EQ(reduced.image.size(), pictures::FittedSize(c.from, c.box));
    EXPECT_EQ(reduced.image.format(), c.format);
    // The part is given in the picture's own pixels, not the reduced ones, so a reduction leaves
    // it as it was.
    EXPECT_EQ(reduced.part, QRect(QPoint(0, 0), c.from));
    const QSize to = reduced.image.size();
    int worst = 0;
    for (int y = 0; y < to.height(); ++y) {
        const uchar* row = reduced.image.constScanLine(y);
        for (int x = 0; x < to.width(); ++x)
            for (int channel = 0; channel < 4; ++channel)
                worst = std::max(worst, int(std::lround(std::abs(row[4 * x + channel] - AreaMean(source, to, x, y, channel)))));
    }
    // The difference is rounded before it is compared, so anything below 1.5 passes. That leaves
    // room for the rounding of the result to whole bytes. The fourth byte is checked along with
    // the colours.
    EXPECT_LE(worst, 1) << "a pixel strays from the mean of the area it covers";
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ReducedToFitTest,
    ::testing::Values(ReduceCase{"AHairSmaller", {1000, 700}, {997, 700}},
                      ReduceCase{"JustUnderAHalf", {1001, 667}, {500, 400}},
                      ReduceCase{"AThirdAndLess", {1700, 1000}, {500, 500}},
                      ReduceCase{"TallToAFifth", {300, 1200}, {200, 200}},
                      ReduceCase{"OneColumnOfFive", {5, 700}, {1, 100}},
                      ReduceCase{"Premultiplied", {640, 480}, {300, 300}, QImage::Format_ARGB32_Premultiplied},
                      ReduceCase{"ThirdOfA15MpPngIntoAMaximizedWindow", {1667, 1000}, {1572, 929}},
                      ReduceCase{"TallInBandsIntoASmallBox", {1000, 3000}, {300, 400}},
                      ReduceCase{"ByAFactorOfTenInBands", {4000, 3000}, {400, 300}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

namespace {

// A reduction in the source's own memory gives what one apart gives, and
// touches the source only when nothing else holds it.
struct InPlaceCase {
    const char* name;
    QSize own;
    QSize box;
    QImage::Format format;
};

void PrintTo(const InPlaceCase& c, std::ostream* os) { *os << c.name; }

class ReducedInPlaceTest : public ::testing::TestWithParam<InPlaceCase> {};

QImage Gradient(QSize size, QImage::Format format)
{
    QImage image(size, format);
    // The masks keep each colour within a byte. With alpha fixed at 255 the values are the same
    // premultiplied or not, so both formats hold the same picture.
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            image.setPixel(x, y, qRgba((x * 7 + y) & 255, (y * 5) & 255, (x ^ y) & 255, 255));
    return image;
}

PictureLoad WholeLoad(QImage image)
{
    PictureLoad load;
    // Size and part are taken before the image is moved into the load, after which the parameter
    // can no longer be relied on for them.
    load.ownSize = image.size();
    load.part = QRect(QPoint(0, 0), image.size());
    load.image = std::move(image);
    return load;
}

TEST_P(ReducedInPlaceTest, InTheSourcesMemoryItIsThePictureReducedApart)
{
    const InPlaceCase& c = GetParam();
    const QImage source = Gradient(c.own, c.format);
    // A deep copy, so the reduction works on pixels of its own and source stays the untouched
    // reference for the rest of the test.
    const PictureLoad apart = pictures::ReducedToFit(WholeLoad(source.copy()), c.box);
    ASSERT_EQ(apart.image.size(), pictures::FittedSize(c.own, c.box));

    QImage alone = source.copy();
    // constBits never detaches, so asking for the address does not itself move the pixels. The
    // pointer is only compared, never read through.
    const uchar* memory = alone.constBits();
    // Moving matters here: passing alone by copy would leave a second holder of the pixels, and
    // the memory could then not be reused.
    const PictureLoad inPlace = pictures::ReducedToFit(WholeLoad(std::move(alone)), c.box, pictures::Reuse::SourceMemory);
    EXPECT_EQ(inPlace.image.constBits(), memory) << "not made in the source's memory";
    // Both are brought to one format first, so the comparison is about the pixels alone.
    EXPECT_EQ(inPlace.image.convertToFormat(QImage::Format_ARGB32), apart.image.convertToFormat(QImage::Format_ARGB32));

    // Held elsewhere as well, the source stays as it was.
    const QImage held = source.copy();
    // Here held is passed by copy and shares its pixels with the load, so permission to reuse the
    // memory must not be acted on. The result has to lie elsewhere and still match the one made
    // apart.
    const PictureLoad beside = pictures::ReducedToFit(WholeLoad(held), c.box, pictures::Reuse::SourceMemory);
    EXPECT_EQ(held, source);
    EXPECT_NE(beside.image.constBits(), held.constBits());
    EXPECT_EQ(beside.image.convertToFormat(QImage::Format_ARGB32), apart.image.convertToFormat(QImage::Format_ARGB32));
}

// The cases run from mild to strong reductions: 201 by 101 in 200 by 100 becomes 199 by 100, where
// nearly every output pixel straddles source pixels, while 300 by 900 in 400 by 200 becomes 67 by
// 200.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ReducedInPlaceTest,
    ::testing::Values(InPlaceCase{"SlightlyLarger", {1500, 1000}, {1572, 929}, QImage::Format_RGB32},
                      InPlaceCase{"HalfEachWay", {640, 480}, {320, 240}, QImage::Format_RGB32},
                      InPlaceCase{"TallInAWideBox", {300, 900}, {400, 200}, QImage::Format_ARGB32_Premultiplied},
                      InPlaceCase{"OneRowLess", {201, 101}, {200, 100}, QImage::Format_ARGB32_Premultiplied},
                      // Apart, this one is reduced in bands on threads; in place, in one.
                      InPlaceCase{"LargeEnoughForBands", {3000, 2000}, {1572, 929}, QImage::Format_RGB32}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
