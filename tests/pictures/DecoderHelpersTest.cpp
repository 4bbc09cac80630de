// Decoding in helper processes: a helper that crashes, runs out of room,
// loops, answers out of turn or reaches for what it was not handed leaves
// the program running, says why, and is replaced; the read-ahead is just
// another client of the same helpers.

#include "pictures/DecodeBudget.h"
#include "pictures/DecoderHelpers.h"
#include "pictures/PictureScheduler.h"

#include "tests/support/HostilePictures.h"
#include "tests/support/Stages.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <QImage>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <ostream>
#include <string>
#include <thread>

#include <signal.h>

namespace {

using pictures::DecodeCall;
using pictures::DecoderHelpers;
using pictures::HelperSettings;
using pictures::PictureLoad;
using pictures::PictureRequest;
using testsupport::TempDir;

// Stands for more than a signal: the cases below also expect it when a helper answers out of turn,
// tries the network or is killed from outside. In each of them the helper is lost and another
// takes its place. Running past the memory or time limit costs the helper too, but has a message
// of its own.
constexpr char kCrashed[] = "the decoder crashed";

// One helper alone, so that the picture after a bad one has to go through its replacement and
// Processes().at(0) is the one in question. Two seconds of processor time let a looping file fail
// soon; tests that need a decode to last pass ten minutes, so that the limit cannot end it first.
HelperSettings Misbehaving(std::chrono::milliseconds cpu = std::chrono::seconds(2))
{
    HelperSettings s;
    s.program = SORVANE_TEST_DECODER;
    s.helpers = 1;
    s.cpuLimit = cpu;
    // 256 shifted by 20 bits is 268,435,456 bytes, or 256 MiB.
    s.memoryLimit = 256ull << 20;
    return s;
}

// Decodes path through helpers, coarse pictures counted.
PictureLoad Decode(DecoderHelpers& helpers, const std::string& path, std::atomic<int>* coarse = nullptr,
                   const std::atomic<bool>* cancelled = nullptr)
{
    // An atomic cannot be copied, so the call works on the caller's own flag, which another thread
    // may set during the decode. This one serves callers that never give up, and is static to
    // outlive every call.
    static const std::atomic<bool> never{false};
    const PictureRequest request{PictureRequest::Fit::Clip, QSize(320, 240)};
    // Counts and drops the picture. The counter is atomic because tests read it while the decode
    // runs on another thread.
    const std::function<void(PictureLoad)> onCoarse = [coarse](PictureLoad) {
        if (coarse)
            ++*coarse;
    };
    const DecodeCall call{path, request, onCoarse, cancelled ? *cancelled : never};
    return helpers.Decode(call);
}

// The file's content is a command word, which the test decoder carries out in place of decoding a
// picture.
struct MisbehaviourCase {
    const char* name;
    const char* says; ///< what the file tells the helper to do
    const char* error;
    bool replaced;    ///< the helper had to go
};

void PrintTo(const MisbehaviourCase& c, std::ostream* os) { *os << c.name; }

// Only the refused file leaves the helper in use, as an ordinary failed decode. The others expect
// a new process even where the error names a limit and not a crash.
const MisbehaviourCase kMisbehaviours[] = {
    {"Crashes", "crash", kCrashed, true},
    {"Aborts", "abort", kCrashed, true},
    {"AllocatesPastItsLimit", "allocate", "too large to show", true},
    {"Loops", "loop", "took too long", true},
    {"AnswersOutOfTurn", "garbage", kCrashed, true},
    // Confined: the file system says no, and the network is not there at all.
    {"OpensAnotherFile", "open", "cannot be read", false},
    {"OpensASocket", "network", kCrashed, true},
};

class MisbehavingHelperTest : public testing::TestWithParam<MisbehaviourCase> {};

TEST_P(MisbehavingHelperTest, SaysWhyAndTheNextPictureStillShows)
{
    const MisbehaviourCase& c = GetParam();
    TempDir dir;
    const std::string bad = dir / "bad.jpg", good = dir / "good.jpg";
    ASSERT_TRUE(testsupport::WriteHostile(bad, {c.says}));
    ASSERT_TRUE(testsupport::WriteHostile(good, {testsupport::SmallPicture("jpeg")}));
    DecoderHelpers helpers(Misbehaving());
    // Kept to tell a new process from the old one, since the number of helpers is the same before
    // and after.
    const long before = helpers.Processes().at(0);

    const PictureLoad load = Decode(helpers, bad);
    EXPECT_EQ(load.error, c.error);
    EXPECT_TRUE(load.image.isNull());
    EXPECT_EQ(helpers.Replaced(), c.replaced ? 1 : 0);
    if (c.replaced)
        EXPECT_NE(helpers.Processes().at(0), before) << "the helper that misbehaved is still the one";
    EXPECT_EQ(pictures::DecodeBytesReserved(), 0u) << "what it held is given back";

    // Shows that the helpers still serve: through the replacement where there was one, otherwise
    // through the same process.
    const PictureLoad next = Decode(helpers, good);
    EXPECT_TRUE(next.ok()) << next.error;
    EXPECT_EQ(next.ownSize, QSize(64, 48));
}

INSTANTIATE_TEST_SUITE_P(Helpers, MisbehavingHelperTest, testing::ValuesIn(kMisbehaviours),
                         [](const testing::TestParamInfo<MisbehaviourCase>& info) { return info.param.name; });

TEST(DecoderHelpersTest, HelperKilledInTheMiddleOfADecodeIsACrashAndIsReplaced)
{
    TempDir dir;
    const std::string stalls = dir / "stalls.jpg", good = dir / "good.jpg";
    ASSERT_TRUE(testsupport::WriteHostile(stalls, {"stall"}));
    ASSERT_TRUE(testsupport::WriteHostile(good, {testsupport::SmallPicture("jpeg")}));
    // With ten minutes of processor time the limit stays out of the way, and only the kill can end
    // the decode.
    DecoderHelpers helpers(Misbehaving(std::chrono::minutes(10)));
    std::atomic<int> coarse{0};
    auto pending = std::async(std::launch::async, [&] { return Decode(helpers, stalls, &coarse); });
    // Under way once its coarse picture is in.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (coarse == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    ASSERT_GT(coarse, 0) << "the decode never got under way";
    // There is a single helper, so this hits the one in the middle of the stalled decode.
    for (long pid : helpers.Processes())
        ::kill(pid_t(pid), SIGKILL);
    // The decode must notice the death of its helper by itself; the bounded wait fails the test if
    // it does not.
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(pending.get().error, kCrashed);
    EXPECT_EQ(helpers.Replaced(), 1);
    EXPECT_TRUE(Decode(helpers, good).ok());
}

// Waits, within a generous deadline, until done() holds.
template <class F> bool Eventually(F done)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Asked once more after the deadline, so that a condition that came true during the last sleep
    // still counts.
    return done();
}

TEST(DecoderHelpersTest, AHelperStartsWhenADecodeFindsNoneIdleAndIsConfinedLikeTheFirst)
{
    TempDir dir;
    const std::string stalls = dir / "stalls.jpg", opens = dir / "opens.jpg", good = dir / "good.jpg";
    ASSERT_TRUE(testsupport::WriteHostile(stalls, {"stall"}));
    ASSERT_TRUE(testsupport::WriteHostile(opens, {"open"}));
    ASSERT_TRUE(testsupport::WriteHostile(good, {testsupport::SmallPicture("jpeg")}));
    HelperSettings settings = Misbehaving(std::chrono::minutes(10));
    settings.helpers = 3;
    // Without spares a helper is started only when a decode needs it, so Started() can be followed
    // exactly: 1 at first, 2 with both stalled decodes, 3 with the next picture. With spares the
    // counts would run ahead.
    settings.spares = 0;
    DecoderHelpers helpers(settings);
    EXPECT_EQ(helpers.Processes().size(), 1u);

    // Two busy for as long as the test wants.
    std::atomic<int> coarse{0};
    std::atomic<bool> cancelled{false};
    auto first = std::async(std::launch::async, [&] { return Decode(helpers, stalls, &coarse, &cancelled); });
    auto second = std::async(std::launch::async, [&] { return Decode(helpers, stalls, &coarse, &cancelled); });
    // Each stalled decode sends one coarse picture, so a count of 2 means that both hold a helper
    // at the same time.
    ASSERT_TRUE(Eventually([&] { return coarse == 2; })) << "the second decode never got a helper";
    EXPECT_EQ(helpers.Started(), 2);

    // A third, started for it, decodes and is confined.
    EXPECT_TRUE(Decode(helpers, good).ok());
    EXPECT_EQ(helpers.Started(), 3);
    EXPECT_EQ(helpers.Processes().size(), 3u);
    // The first two are still stalled and three is the most allowed, so it is the helper started
    // last that has to refuse the file.
    EXPECT_EQ(Decode(helpers, opens).error, "cannot be read");

    // Set before get(), which would otherwise wait for two decodes that do not end by themselves.
    // One flag serves both.
    cancelled = true;
    EXPECT_EQ(first.get().error, "abandoned");
    EXPECT_EQ(second.get().error, "abandoned");
}

TEST(DecoderHelpersTest, IdleHelpersEndAfterAWhileAndTheLastStays)
{
    TempDir dir;
    const std::string good = dir / "good.jpg";
    ASSERT_TRUE(testsupport::WriteHostile(good, {testsupport::SmallPicture("jpeg")}));
    HelperSettings settings = Misbehaving();
    settings.helpers = 3;
    // All three run from the start, so two have to end for want of work before one is left.
    settings.startWith = 3;
    settings.spares = 0;
    settings.idleEnd = std::chrono::milliseconds(100);
    DecoderHelpers helpers(settings);
    ASSERT_TRUE(Eventually([&] { return helpers.Processes().size() == 1; }))
        << helpers.Processes().size() << " helpers still there";
    // Three more idle periods, 300 ms in all, give the last helper every chance to end as the
    // others did.
    std::this_thread::sleep_for(settings.idleEnd * 3);
    EXPECT_EQ(helpers.Processes().size(), 1u) << "the last one ended too";

    EXPECT_TRUE(Decode(helpers, good).ok());
    // Still 3 after a decode, so the kept helper did the work and no fourth was started. Ending an
    // idle helper is not counted as replacing it.
    EXPECT_EQ(helpers.Started(), 3) << "not all three started, or the last one was not kept";
    EXPECT_EQ(helpers.Replaced(), 0);
}

TEST(DecoderHelpersTest, GivenUpDecodeThatDoesNotStopEndsItsHelper)
{
    TempDir dir;
    const std::string loops = dir / "loops.jpg";
    ASSERT_TRUE(testsupport::WriteHostile(loops, {"loop"}));
    DecoderHelpers helpers(Misbehaving(std::chrono::minutes(10)));
    // Given up before it begins, and the file loops without heeding that, so only ending the
    // helper stops it. The ten minutes above ensure that the error is "abandoned" and not "took
    // too long".
    std::atomic<bool> cancelled{true};
    EXPECT_EQ(Decode(helpers, loops, nullptr, &cancelled).error, "abandoned");
    EXPECT_EQ(helpers.Replaced(), 1);
}

TEST(DecoderHelpersTest, ReadAheadOfAFileThatCrashesItsHelperLeavesTheOthersToShow)
{
    TempDir dir;
    const std::string crash = dir / "1 crash.jpg", good = dir / "2 good.jpg";
    ASSERT_TRUE(testsupport::WriteHostile(crash, {"crash"}));
    ASSERT_TRUE(testsupport::WriteHostile(good, {testsupport::SmallPicture("jpeg")}));
    HelperSettings settings = Misbehaving();
    settings.helpers = 2;
    pictures::PictureScheduler scheduler(pictures::ThroughHelpers(std::make_shared<DecoderHelpers>(settings)), 2);
    // The same request serves the read-ahead and the later Load, so that what was read ahead is
    // what is asked for.
    const PictureRequest request{PictureRequest::Fit::Clip, QSize(320, 240)};
    scheduler.ReadAhead({{crash, request}, {good, request}});
    // Both results must be in before Load, or ready could be empty merely because the work was
    // unfinished.
    scheduler.WaitUntilIdle();
    for (const auto& [path, error] : {std::pair{crash, std::string(kCrashed)}, std::pair{good, std::string()}}) {
        testsupport::Stages stages;
        const pictures::Asked asked = scheduler.Load(path, request, stages.Callback());
        // The failed picture has to be ready too: its error is kept like a result and given at
        // once. Fatal, because ready is dereferenced next.
        ASSERT_TRUE(asked.ready) << path << " was not read ahead";
        EXPECT_EQ(asked.ready->load.error, error) << path;
        EXPECT_TRUE(stages.WaitForLast());
    }
}

} // namespace

namespace {

// Files that crash a decoder of this Debian, found by sorvane_fuzz: named
// .dng, .cr2 or .tif, each goes to LibRaw first.
struct CrashingCase {
    const char* name;
    // A function rather than the bytes, so a file is made only when its test runs.
    std::string (*make)();
    const char* fileName;
};

void PrintTo(const CrashingCase& c, std::ostream* os) { *os << c.name; }

// Each file comes under two names, since the ending has a part in which reader gets it. The last
// one has its ending in capitals, which must lead to the same crash.
const CrashingCase kCrashing[] = {
    {"DngThatFaultsLibRawsTiffParser", testsupport::DngThatCrashesLibRaw, "IMG_0001.dng"},
    {"DngThatFaultsLibRawsTiffParserNamedTif", testsupport::DngThatCrashesLibRaw, "scan.tif"},
    {"DngWhosePreviewOverrunsLibRawsBuffer", testsupport::DngThatOverrunsLibRawsBuffer, "IMG_0002.dng"},
    {"DngWhosePreviewOverrunsLibRawsBufferNamedCr2", testsupport::DngThatOverrunsLibRawsBuffer, "IMG_0002.CR2"},
};

class CrashingFileTest : public testing::TestWithParam<CrashingCase> {};

TEST_P(CrashingFileTest, ThroughAHelperSaysTheDecoderCrashedAndTheNextPictureShows)
{
    const CrashingCase& c = GetParam();
    TempDir dir;
    const std::string bad = dir / c.fileName, good = dir / "good.jpg";
    ASSERT_TRUE(testsupport::WriteHostile(bad, {c.make()}));
    ASSERT_TRUE(testsupport::WriteHostile(good, {testsupport::SmallPicture("jpeg")}));
    HelperSettings settings;
    // The program's own decoder and the default limits, not the test decoder, so these are real
    // crashes in the library.
    settings.program = pictures::DecoderProgram();
    DecoderHelpers helpers(settings);
    EXPECT_EQ(Decode(helpers, bad).error, kCrashed);
    EXPECT_EQ(helpers.Replaced(), 1);
    EXPECT_TRUE(Decode(helpers, good).ok());
}

TEST_P(CrashingFileTest, ReadAheadOfItGoesOnToTheNextPicture)
{
    const CrashingCase& c = GetParam();
    TempDir dir;
    const std::string bad = dir / c.fileName, good = dir / "zz good.jpg";
    ASSERT_TRUE(testsupport::WriteHostile(bad, {c.make()}));
    ASSERT_TRUE(testsupport::WriteHostile(good, {testsupport::SmallPicture("jpeg")}));
    pictures::PictureScheduler scheduler; // the program's own: decodes in helpers
    const PictureRequest request{PictureRequest::Fit::Clip, QSize(320, 240)};
    scheduler.ReadAhead({{bad, request}, {good, request}});
    scheduler.WaitUntilIdle();
    for (const auto& [path, error] : {std::pair{bad, std::string(kCrashed)}, std::pair{good, std::string()}}) {
        testsupport::Stages stages;
        const pictures::Asked asked = scheduler.Load(path, request, stages.Callback());
        ASSERT_TRUE(asked.ready) << path << " was not read ahead";
        EXPECT_EQ(asked.ready->load.error, error) << path;
        EXPECT_TRUE(stages.WaitForLast());
    }
}

INSTANTIATE_TEST_SUITE_P(Found, CrashingFileTest, testing::ValuesIn(kCrashing),
                         [](const testing::TestParamInfo<CrashingCase>& info) { return info.param.name; });

} // namespace

namespace {

// Qt's readers hand a picture of their own, which the helper copies into
// shared memory after the decode gave its room back.
TEST(DecoderHelpersTest, WholePictureOfQtsReadersComesThroughAHelperBeyondItsSlack)
{
    TempDir dir;
    const std::string path = dir / "big.bmp";
    // At four bytes a pixel this comes to 6000 x 4000 x 4 = 96,000,000 bytes for the whole
    // picture.
    QImage big(6000, 4000, QImage::Format_RGB32);
    big.fill(qRgb(40, 90, 160));
    ASSERT_TRUE(big.save(QString::fromStdString(path), "bmp"));
    HelperSettings settings;
    settings.program = pictures::DecoderProgram();
    DecoderHelpers helpers(settings);
    static const std::atomic<bool> never{false};
    const std::function<void(PictureLoad)> onCoarse = [](PictureLoad) {};
    // Scale asks for a picture fitted to the given size, Whole for all of it. Either way ownSize
    // must still tell the file's 6000 by 4000.
    for (const PictureRequest::Fit fit : {PictureRequest::Fit::Scale, PictureRequest::Fit::Whole}) {
        const PictureRequest request{fit, QSize(1572, 929)};
        const PictureLoad load = helpers.Decode(DecodeCall{path, request, onCoarse, never});
        ASSERT_TRUE(load.ok()) << load.error;
        EXPECT_EQ(load.ownSize, QSize(6000, 4000));
        ASSERT_FALSE(load.image.isNull());
        // The last pixel is the one missing if the copy stopped short. One colour throughout and a
        // lossless file let it be compared exactly, even after scaling.
        EXPECT_EQ(load.image.pixel(load.image.width() - 1, load.image.height() - 1), qRgb(40, 90, 160));
    }
    // Both pictures came without the loss of a helper, which running past the memory limit would
    // have cost.
    EXPECT_EQ(helpers.Replaced(), 0);
}

} // namespace
