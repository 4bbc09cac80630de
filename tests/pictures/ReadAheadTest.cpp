// Decoding ahead on the scheduler's workers with the real decoder: a decode
// nobody wants any more is given up, a load joins the same decode under way,
// and a finished one serves only the request it was made for.

#include "pictures/PictureScheduler.h"

#include "tests/support/Stages.h"
#include "tests/support/TempDir.h"

#include <QColor>
#include <QImage>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using pictures::PictureRequest;
using pictures::PictureScheduler;

// Big enough that a full decode is still under way when the test acts on it.
std::string BigPicture(const testsupport::TempDir& temp)
{
    const std::string path = temp / "big.jpg";
    QImage image(4000, 3000, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgb(x * 7 % 256, y * 13 % 256, (x ^ y) % 256));
    EXPECT_TRUE(image.save(QString::fromStdString(path), "jpeg", 92));
    return path;
}

// The whole picture at its own size: the slowest a read ahead gets.
const PictureRequest kFull{PictureRequest::Fit::Scale, QSize(4000, 3000)};

bool WaitUntilStarted(const PictureScheduler& scheduler, int before)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (scheduler.Tally().started == before) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

TEST(ReadAheadTest, ADecodeNoLongerWantedIsAbandonedHalfWay)
{
    testsupport::TempDir temp;
    const std::string big = BigPicture(temp);
    PictureScheduler scheduler;
    scheduler.ReadAhead({{big, kFull}});
    ASSERT_TRUE(WaitUntilStarted(scheduler, 0));
    scheduler.ReadAhead({});
    scheduler.WaitUntilIdle();
    EXPECT_EQ(scheduler.Tally().abandoned, 1);
    EXPECT_EQ(scheduler.Tally().decoded, 0);
    // Nothing of it is kept.
    testsupport::Stages stages;
    EXPECT_FALSE(scheduler.Load(big, kFull, stages.Callback()).ready);
    ASSERT_TRUE(stages.WaitForLast());
    EXPECT_TRUE(stages.All().back().load.ok());
    EXPECT_EQ(scheduler.Tally().hits, 0);
}

TEST(ReadAheadTest, ALoadJoinsTheSameDecodeUnderWayRatherThanStartItOver)
{
    testsupport::TempDir temp;
    const std::string big = BigPicture(temp);
    PictureScheduler scheduler;
    scheduler.ReadAhead({{big, kFull}});
    ASSERT_TRUE(WaitUntilStarted(scheduler, 0));
    testsupport::Stages stages;
    EXPECT_FALSE(scheduler.Load(big, kFull, stages.Callback()).ready);
    ASSERT_TRUE(stages.WaitForLast());
    scheduler.WaitUntilIdle();
    const pictures::PictureStage last = stages.All().back();
    EXPECT_TRUE(last.load.ok()) << last.load.error;
    EXPECT_EQ(last.load.image.size(), QSize(4000, 3000));
    EXPECT_TRUE(last.file && last.file->size > 0) << "the file's stamp comes with its pixels";
    EXPECT_EQ(scheduler.Tally().started, 1);
    EXPECT_EQ(scheduler.Tally().abandoned, 0);
}

TEST(ReadAheadTest, AFinishedDecodeServesOnlyTheRequestItWasMadeFor)
{
    testsupport::TempDir temp;
    const std::string big = BigPicture(temp);
    const PictureRequest clip{PictureRequest::Fit::Clip, QSize(300, 200)};
    PictureScheduler scheduler;
    scheduler.ReadAhead({{big, clip}});
    scheduler.WaitUntilIdle();

    testsupport::Stages full;
    EXPECT_FALSE(scheduler.Load(big, kFull, full.Callback()).ready);
    ASSERT_TRUE(full.WaitForLast());
    EXPECT_EQ(full.All().back().load.image.size(), QSize(4000, 3000));
    EXPECT_EQ(scheduler.Tally().hits, 0);

    testsupport::Stages clipped;
    const pictures::Asked asked = scheduler.Load(big, clip, clipped.Callback());
    ASSERT_TRUE(asked.ready);
    EXPECT_EQ(asked.ready->load.image.size(), QSize(300, 200));
    EXPECT_EQ(scheduler.Tally().hits, 1);
    // The worker finds the file as it was: the same result, marked so.
    ASSERT_TRUE(clipped.WaitForLast());
    EXPECT_TRUE(clipped.All().back().unchanged);
    EXPECT_EQ(scheduler.Tally().started, 2);
}

// A zoom steps to neighbours read ahead at their own size.
TEST(ReadAheadTest, AWholePictureReadAheadIsServedFromMemoryAtItsOwnSize)
{
    testsupport::TempDir temp;
    const std::string big = BigPicture(temp);
    const PictureRequest whole{PictureRequest::Fit::Whole, {}};
    PictureScheduler scheduler;
    scheduler.ReadAhead({{big, whole}});
    scheduler.WaitUntilIdle();
    EXPECT_EQ(scheduler.Tally().decoded, 1);

    testsupport::Stages stages;
    const pictures::Asked asked = scheduler.Load(big, whole, stages.Callback());
    ASSERT_TRUE(asked.ready) << "the whole picture was not kept";
    EXPECT_EQ(asked.ready->load.image.size(), QSize(4000, 3000));
    EXPECT_EQ(asked.ready->load.part, QRect(0, 0, 4000, 3000));
    ASSERT_TRUE(stages.WaitForLast());
    EXPECT_TRUE(stages.All().back().unchanged);
    EXPECT_EQ(scheduler.Tally().hits, 1);
    EXPECT_EQ(scheduler.Tally().started, 1);
}

} // namespace
