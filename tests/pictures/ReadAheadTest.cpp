// Decoding ahead on workers: a decode nobody wants any more is given up, and
// a load never waits for one under way.

#include "pictures/ReadAhead.h"

#include "tests/support/TempDir.h"

#include <QColor>
#include <QImage>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using pictures::PictureRequest;
using pictures::testing::Counts;
using pictures::testing::WaitForReadAhead;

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

bool WaitUntilStarted(int before)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Counts().started == before) {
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
    const auto before = Counts();
    pictures::ReadAhead({{big, kFull}});
    ASSERT_TRUE(WaitUntilStarted(before.started));
    pictures::ReadAhead({});
    WaitForReadAhead();
    EXPECT_EQ(Counts().abandoned, before.abandoned + 1);
    // Nothing of it is kept.
    pictures::ReadAhead({});
    EXPECT_TRUE(pictures::LoadThroughReadAhead(big, kFull).ok());
    EXPECT_EQ(Counts().hits, before.hits);
}

TEST(ReadAheadTest, ALoadDecodesItselfRatherThanWaitForTheSameDecodeUnderWay)
{
    testsupport::TempDir temp;
    const std::string big = BigPicture(temp);
    const auto before = Counts();
    pictures::ReadAhead({{big, kFull}});
    ASSERT_TRUE(WaitUntilStarted(before.started));
    const pictures::PictureLoad load = pictures::LoadThroughReadAhead(big, kFull);
    WaitForReadAhead();
    EXPECT_TRUE(load.ok());
    EXPECT_EQ(load.image.size(), QSize(4000, 3000));
    EXPECT_EQ(Counts().hits, before.hits);
    // The worker may start it again while the step decodes, and give way again.
    EXPECT_GE(Counts().abandoned, before.abandoned + 1);
}

TEST(ReadAheadTest, AFinishedDecodeServesOnlyTheRequestItWasMadeFor)
{
    testsupport::TempDir temp;
    const std::string big = BigPicture(temp);
    const PictureRequest clip{PictureRequest::Fit::Clip, QSize(300, 200)};
    pictures::ReadAhead({{big, clip}});
    WaitForReadAhead();
    const auto before = Counts();
    EXPECT_EQ(pictures::LoadThroughReadAhead(big, kFull).image.size(), QSize(4000, 3000));
    EXPECT_EQ(Counts().hits, before.hits);
    EXPECT_EQ(pictures::LoadThroughReadAhead(big, clip).image.size(), QSize(300, 200));
    EXPECT_EQ(Counts().hits, before.hits + 1);
}

} // namespace
