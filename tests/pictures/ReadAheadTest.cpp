// Decoding ahead on the scheduler's workers with the real decoder: a decode
// nobody wants any more is given up, a load joins the same decode under way,
// and a finished one serves only the request it was made for, or one it
// holds all of.

#include "pictures/PictureFile.h"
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

// A window a little smaller, or a little larger, than the one read ahead for.
struct ServeCase {
    const char* name;
    PictureRequest made;
    PictureRequest asked;
    bool served;
};

void PrintTo(const ServeCase& c, std::ostream* os) { *os << c.name; }

class ServedForAnotherBoxTest : public ::testing::TestWithParam<ServeCase> {};

// The mean difference per channel, over the pixels both have.
double MeanDifference(const QImage& a, const QImage& b)
{
    double sum = 0;
    long n = 0;
    for (int y = 0; y < std::min(a.height(), b.height()); ++y)
        for (int x = 0; x < std::min(a.width(), b.width()); ++x, ++n) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q));
        }
    return n ? sum / (3.0 * double(n)) : 255;
}

TEST_P(ServedForAnotherBoxTest, AResultThatHoldsWhatTheBoxShowsIsServedAndNothingLess)
{
    const ServeCase& c = GetParam();
    testsupport::TempDir temp;
    const std::string big = BigPicture(temp);
    PictureScheduler scheduler;
    scheduler.ReadAhead({{big, c.made}});
    scheduler.WaitUntilIdle();
    ASSERT_EQ(scheduler.Tally().decoded, 1);

    testsupport::Stages stages;
    const pictures::Asked asked = scheduler.Load(big, c.asked, stages.Callback());
    ASSERT_TRUE(stages.WaitForLast());
    scheduler.WaitUntilIdle();
    EXPECT_EQ(asked.ready.has_value(), c.served);
    EXPECT_EQ(scheduler.Tally().started, c.served ? 1 : 2);
    const pictures::PictureLoad shown = c.served ? asked.ready->load : stages.All().back().load;
    ASSERT_TRUE(shown.ok()) << shown.error;

    // What the box shows is what a decode for just its request shows.
    const pictures::PictureLoad fresh = pictures::LoadPictureFile(big, c.asked);
    ASSERT_TRUE(fresh.ok()) << fresh.error;
    if (c.asked.fit == PictureRequest::Fit::Clip) {
        ASSERT_GE(shown.part.width(), fresh.part.width());
        ASSERT_GE(shown.part.height(), fresh.part.height());
        EXPECT_EQ(shown.image.copy(fresh.part).convertToFormat(QImage::Format_RGB32),
                  fresh.image.convertToFormat(QImage::Format_RGB32))
            << "not pixel for pixel what a full decode shows there";
    } else {
        const QSize fitted = pictures::FittedSize(shown.ownSize, c.asked.box);
        EXPECT_GE(shown.image.width(), fitted.width());
        EXPECT_GE(shown.image.height(), fitted.height());
        const QImage drawn = shown.image.scaled(fitted, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        const QImage wanted = fresh.image.scaled(fitted, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        EXPECT_LT(MeanDifference(drawn, wanted), 4.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, ServedForAnotherBoxTest,
    ::testing::Values(
        ServeCase{"ClipInsideALargerOne", {PictureRequest::Fit::Clip, QSize(800, 600)}, {PictureRequest::Fit::Clip, QSize(790, 560)}, true},
        ServeCase{"ClipReachingBeyondIt", {PictureRequest::Fit::Clip, QSize(790, 560)}, {PictureRequest::Fit::Clip, QSize(800, 600)}, false},
        ServeCase{"ClipWiderButLower", {PictureRequest::Fit::Clip, QSize(800, 600)}, {PictureRequest::Fit::Clip, QSize(820, 500)}, false},
        ServeCase{"ScaleForASmallerBox", {PictureRequest::Fit::Scale, QSize(1000, 750)}, {PictureRequest::Fit::Scale, QSize(980, 700)}, true},
        ServeCase{"ScaleForALargerBox", {PictureRequest::Fit::Scale, QSize(980, 700)}, {PictureRequest::Fit::Scale, QSize(1000, 750)}, false},
        ServeCase{"ScaleAskedAsAClip", {PictureRequest::Fit::Scale, QSize(1000, 750)}, {PictureRequest::Fit::Clip, QSize(640, 480)}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The window shrank while the decode for its old size ran: that decode
// serves the new size too, and nothing is decoded twice.
TEST(ReadAheadTest, ALoadForASmallerBoxJoinsTheDecodeUnderWayForALargerOne)
{
    testsupport::TempDir temp;
    const std::string big = BigPicture(temp);
    PictureScheduler scheduler;
    scheduler.ReadAhead({{big, kFull}});
    ASSERT_TRUE(WaitUntilStarted(scheduler, 0));
    testsupport::Stages stages;
    const PictureRequest smaller{PictureRequest::Fit::Scale, QSize(3000, 2000)};
    scheduler.ReadAhead({{big, smaller}});
    EXPECT_FALSE(scheduler.Load(big, smaller, stages.Callback()).ready);
    ASSERT_TRUE(stages.WaitForLast());
    scheduler.WaitUntilIdle();
    EXPECT_TRUE(stages.All().back().load.ok());
    EXPECT_EQ(scheduler.Tally().started, 1);
    EXPECT_EQ(scheduler.Tally().abandoned, 0);
}

// Over a box smaller than the decoder's least reduction, the picture is
// handed on at the size the box shows it with, as smooth as Qt's own.
TEST(ReadAheadTest, AStretchedPictureComesAtTheSizeTheBoxShowsItWith)
{
    testsupport::TempDir temp;
    const std::string big = BigPicture(temp);
    const PictureRequest over{PictureRequest::Fit::Scale, QSize(1400, 1200)};
    PictureScheduler scheduler;
    testsupport::Stages stages;
    scheduler.Load(big, over, stages.Callback());
    ASSERT_TRUE(stages.WaitForLast());
    const pictures::PictureLoad load = stages.All().back().load;
    ASSERT_TRUE(load.ok()) << load.error;
    EXPECT_EQ(load.image.size(), QSize(1400, 1050));
    EXPECT_EQ(load.part, QRect(0, 0, 4000, 3000));
    const pictures::PictureLoad whole = pictures::LoadPictureFile(big, {PictureRequest::Fit::Whole, {}});
    ASSERT_TRUE(whole.ok());
    EXPECT_LT(MeanDifference(load.image, whole.image.scaled(QSize(1400, 1050), Qt::IgnoreAspectRatio,
                                                              Qt::SmoothTransformation)),
              8.0); // a nearest-pixel reduction of this pattern is off by tens
}

} // namespace
