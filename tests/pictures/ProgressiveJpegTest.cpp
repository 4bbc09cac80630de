// A large progressive JPEG decoded in steps: coarser pictures first, then
// exactly what a decode in one go gives.

#include "pictures/DecodeBudget.h"
#include "pictures/PictureFile.h"
#include "pictures/ProgressiveJpeg.h"
#include "tests/support/HostilePictures.h"
#include "tests/support/TempDir.h"

#include <QPainter>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

namespace {

using pictures::EarlyPictures;
using pictures::LoadPictureFile;
using pictures::PictureLoad;
using pictures::PictureRequest;

// Gradients under fine noise, so each scan adds something to see.
QImage Detailed(QSize size)
{
    // The seed is fixed, so every call with the same size gives the same picture and a failure can
    // be repeated.
    QImage image(size, QImage::Format_RGB32);
    quint32 seed = 12345;
    for (int y = 0; y < size.height(); ++y) {
        QRgb* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            seed = seed * 1664525u + 1013904223u;
            // The top six bits of the seed, so 0 to 63.
            const int noise = int(seed >> 26);
            // Red rises from left to right and green from top to bottom; the noise may carry them
            // past 255, where they wrap. Blue switches between 40 and 200 in diagonal stripes, x +
            // y being constant along each.
            row[x] = qRgb((x * 255 / size.width() + noise) & 0xff, (y * 255 / size.height() + 2 * noise) & 0xff,
                          ((x + y) / 8 % 2 ? 200 : 40) + noise);
        }
    }
    return image;
}

void WriteJpeg(const std::string& path, const QImage& image, bool progressive, QImageIOHandler::Transformations turn)
{
    // A failed ASSERT leaves only this function, which must return void for it; the calling test
    // goes on, with the failure recorded.
    const std::string bytes = testsupport::EncodeJpeg(image, 90, progressive, turn);
    ASSERT_FALSE(bytes.empty()) << "Qt cannot write " << path;
    // The stream is a temporary, closed at the end of the statement, so the whole file is on disk
    // before a caller cuts or loads it.
    std::ofstream(path, std::ios::binary) << bytes;
}

struct StepsCase {
    const char* name;
    PictureRequest request;
    QImageIOHandler::Transformations turn = QImageIOHandler::TransformationNone;
    bool grey = false;
    bool truncated = false; ///< the last 40 % of the file missing
};

// GoogleTest finds this by argument lookup and prints the case's name in a failure, where it would
// otherwise dump the struct's bytes.
void PrintTo(const StepsCase& c, std::ostream* os) { *os << c.name; }

class ProgressiveJpegTest : public ::testing::TestWithParam<StepsCase> {
protected:
    testsupport::TempDir temp;
};

// The height is not a multiple of 8, so an eighth of it has to round up: 1100 / 8 is 137.5 and
// gives 138.
const QSize kLarge(2000, 1100);

TEST_P(ProgressiveJpegTest, CoarserPicturesComeFirstAndTheLastIsTheFullDecode)
{
    const std::string path = temp / "progressive.jpg";
    const QImage picture = Detailed(kLarge);
    WriteJpeg(path, GetParam().grey ? picture.convertToFormat(QImage::Format_Grayscale8) : picture, true,
              GetParam().turn);
    // Multiplied before it is divided, so that integer arithmetic keeps 60 % of the size.
    if (GetParam().truncated)
        std::filesystem::resize_file(path, std::filesystem::file_size(path) * 6 / 10);
    const PictureRequest request = GetParam().request;

    std::vector<PictureLoad> early;
    // The first callback says whether the decode is still wanted, here for its whole length; the
    // second takes each coarser picture as it comes.
    const EarlyPictures steps{[] { return true; }, [&](PictureLoad load) { early.push_back(std::move(load)); }};
    const PictureLoad full = LoadPictureFile(path, request, &steps);
    // Without steps the same file and request give the reference for everything below.
    const PictureLoad once = LoadPictureFile(path, request);

    ASSERT_TRUE(once.ok()) << once.error;
    ASSERT_TRUE(full.ok()) << full.error;
    // Qt's Rotate270 contains the Rotate90 bit and Rotate180 does not, so this one test finds both
    // quarter turns, for which 1100 by 2000 is expected.
    EXPECT_EQ(full.ownSize, GetParam().turn & QImageIOHandler::TransformationRotate90 ? kLarge.transposed() : kLarge);
    EXPECT_EQ(full.ownSize, once.ownSize);
    EXPECT_EQ(full.image.format(), once.image.format());
    EXPECT_EQ(full.part, once.part);
    EXPECT_TRUE(full.image == once.image) << "the full picture differs from a decode in one go";
    ASSERT_FALSE(early.empty());
    // Fitted, the box stretches the whole picture's eighth, as it does the full one.
    const QSize eighth((kLarge.width() + 7) / 8, (kLarge.height() + 7) / 8);
    // A clip or a whole picture comes at its final size from the first step on. A scaled one comes
    // as the eighth whatever the box: 250 by 138, or 138 by 250 when ownSize shows a quarter turn.
    const QSize coarseSize = request.fit != PictureRequest::Fit::Scale ? once.image.size()
                             : once.ownSize == kLarge                   ? eighth
                                                                        : eighth.transposed();
    for (const PictureLoad& coarse : early) {
        EXPECT_EQ(coarse.image.size(), coarseSize);
        EXPECT_EQ(coarse.part, once.part);
        EXPECT_EQ(coarse.ownSize, once.ownSize);
    }
    // Only the first must differ; a later step may already equal the full picture.
    EXPECT_FALSE(early.front().image == once.image) << "the first picture is already the full one";
}

// Fields left out keep their defaults. The truncated cases pass through the same checks as the
// others, so both loads must succeed on 60 % of a file and agree on the pixels.
INSTANTIATE_TEST_SUITE_P(
    Requests, ProgressiveJpegTest,
    ::testing::Values(StepsCase{"Whole", {PictureRequest::Fit::Whole, {}}},
                      StepsCase{"ClipOfTheTopLeft", {PictureRequest::Fit::Clip, QSize(700, 500)}},
                      StepsCase{"ClipOfATurnedPicture", {PictureRequest::Fit::Clip, QSize(700, 500)},
                                QImageIOHandler::TransformationRotate90},
                      StepsCase{"ClipOfAnUpsideDownPicture", {PictureRequest::Fit::Clip, QSize(900, 300)},
                                QImageIOHandler::TransformationRotate180},
                      StepsCase{"ScaledToAQuarter", {PictureRequest::Fit::Scale, QSize(480, 260)}},
                      StepsCase{"ScaledAndTurned", {PictureRequest::Fit::Scale, QSize(260, 480)},
                                QImageIOHandler::TransformationRotate270},
                      StepsCase{"GreyClipOfAMirroredPicture", {PictureRequest::Fit::Clip, QSize(700, 500)},
                                QImageIOHandler::TransformationMirror, true},
                      StepsCase{"GreyScaledToAnEighth", {PictureRequest::Fit::Scale, QSize(200, 120)},
                                QImageIOHandler::TransformationNone, true},
                      StepsCase{"TruncatedShowsWhatDecodes", {PictureRequest::Fit::Clip, QSize(700, 500)},
                                QImageIOHandler::TransformationNone, false, true},
                      StepsCase{"TruncatedScaledShowsWhatDecodes", {PictureRequest::Fit::Scale, QSize(480, 260)},
                                QImageIOHandler::TransformationNone, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProgressiveJpegSteps, AnAbandonedDecodeStopsAndGivesNoPicture)
{
    testsupport::TempDir temp;
    const std::string path = temp / "progressive.jpg";
    WriteJpeg(path, Detailed(kLarge), true, QImageIOHandler::TransformationNone);
    int shown = 0;
    int asked = 0;
    // Wanted until the first picture is out.
    const EarlyPictures steps{[&] { ++asked; return shown == 0; }, [&](PictureLoad) { ++shown; }};
    const PictureLoad load = LoadPictureFile(path, {PictureRequest::Fit::Whole, {}}, &steps);
    // Exactly one: the answer turns to no once the first picture is out, and no second may follow
    // it.
    EXPECT_EQ(shown, 1);
    EXPECT_TRUE(load.image.isNull());
    EXPECT_GT(asked, 0);
}

// What it holds (its coefficients, the picture on show and the next) stays
// within the process's budget beside other decodes for the whole decode.
TEST(ProgressiveJpegSteps, ADecodeInStepsHoldsItsBudgetUntilItEnds)
{
    testsupport::TempDir temp;
    const std::string path = temp / "progressive.jpg";
    WriteJpeg(path, Detailed(kLarge), true, QImageIOHandler::TransformationNone);
    for (const bool abandonAfterFirst : {false, true}) {
        std::vector<std::uint64_t> reserved; // at each picture shown
        std::vector<std::uint64_t> needed;   // two pictures of that size
        // In the first round the decode stays wanted to its end; in the second only until a
        // picture has been recorded.
        const EarlyPictures steps{[&] { return !abandonAfterFirst || reserved.empty(); },
                                  [&](PictureLoad load) {
                                      // Read inside the callback, while the decode is still
                                      // running and must hold its reservation.
                                      reserved.push_back(pictures::DecodeBytesReserved());
                                      // A lower bound, as the coefficients are not counted: at
                                      // four bytes a pixel, 2000 by 1100 takes 8,800,000 bytes, so
                                      // at least 17,600,000 must be reserved.
                                      needed.push_back(2 * std::uint64_t(load.image.sizeInBytes()));
                                  }};
        const PictureLoad load = LoadPictureFile(path, {PictureRequest::Fit::Whole, {}}, &steps);
        EXPECT_EQ(load.image.isNull(), abandonAfterFirst) << load.error;
        // Without a recorded picture the loop below would check nothing and pass.
        ASSERT_FALSE(reserved.empty());
        for (std::size_t i = 0; i < reserved.size(); ++i)
            EXPECT_GE(reserved[i], needed[i]) << "picture " << i << (abandonAfterFirst ? ", abandoned" : "");
        // The loaded picture is still alive here: the reservation belongs to the decode, not to
        // its result.
        EXPECT_EQ(pictures::DecodeBytesReserved(), 0u) << "given back" << (abandonAfterFirst ? " when abandoned" : "");
    }
}

TEST(ProgressiveJpegSteps, ADecodeInStepsFailsWithItsReasonWhileOtherDecodesHoldTheBudget)
{
    testsupport::TempDir temp;
    const std::string path = temp / "progressive.jpg";
    WriteJpeg(path, Detailed(kLarge), true, QImageIOHandler::TransformationNone);
    // A short wait lets the refusal come quickly. The setting outlives the test on this thread, so
    // it is put back below.
    pictures::SetDecodeWaitForThisThread(std::chrono::milliseconds(20));
    {
        // Leaves 1 MiB of the budget free, far less than this picture needs. The inner scope gives
        // the reservation back before the last check, which expects zero.
        const pictures::DecodeReservation others =
            pictures::ReserveDecode(pictures::kMaxDecodeBytes - (std::uint64_t(1) << 20), std::chrono::milliseconds(0));
        ASSERT_TRUE(others.held());
        int shown = 0;
        const EarlyPictures steps{[] { return true; }, [&](PictureLoad) { ++shown; }};
        const PictureLoad load = LoadPictureFile(path, {PictureRequest::Fit::Whole, {}}, &steps);
        EXPECT_EQ(load.error, "not enough memory beside the pictures being decoded");
        EXPECT_TRUE(load.image.isNull());
        EXPECT_EQ(shown, 0);
    }
    pictures::SetDecodeWaitForThisThread(pictures::kDefaultDecodeWait);
    EXPECT_EQ(pictures::DecodeBytesReserved(), 0u);
}

// The read-ahead's flag stops a decode in steps as it stops one in one go.
TEST(ProgressiveJpegSteps, ADecodeInStepsGivesUpWhenItsThreadAbandonsIt)
{
    testsupport::TempDir temp;
    const std::string path = temp / "progressive.jpg";
    WriteJpeg(path, Detailed(kLarge), true, QImageIOHandler::TransformationNone);
    std::atomic<bool> abandon{false};
    // The thread keeps a pointer to a local variable, so it has to be cleared before the test
    // returns.
    pictures::SetAbandonFlagForThisThread(&abandon);
    int shown = 0;
    // The steps' own answer stays yes, so only the thread's flag, raised during the first picture,
    // can end this decode.
    const EarlyPictures steps{[] { return true; }, [&](PictureLoad) { ++shown; abandon = true; }};
    const PictureLoad load = LoadPictureFile(path, {PictureRequest::Fit::Whole, {}}, &steps);
    pictures::SetAbandonFlagForThisThread(nullptr);
    EXPECT_EQ(load.error, "abandoned");
    EXPECT_TRUE(load.image.isNull());
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(pictures::DecodeBytesReserved(), 0u);
}

TEST(ProgressiveJpegSteps, OnlyLargeProgressiveFilesGoInSteps)
{
    testsupport::TempDir temp;
    struct Kind {
        const char* name;
        QSize size;
        bool progressive;
        bool steps;
    };
    // Each of the other two differs from the first in one property, so a failure tells whether
    // size or progression was misjudged.
    for (const Kind& kind : {Kind{"large progressive", kLarge, true, true}, Kind{"large baseline", kLarge, false, false},
                             Kind{"small progressive", QSize(800, 600), true, false}}) {
        const std::string path = temp / "picture.jpg";
        WriteJpeg(path, Detailed(kind.size), kind.progressive, QImageIOHandler::TransformationNone);
        int shown = 0;
        const EarlyPictures steps{[] { return true; }, [&](PictureLoad) { ++shown; }};
        const PictureLoad load = LoadPictureFile(path, {PictureRequest::Fit::Whole, {}}, &steps);
        // Whichever way the file is decoded, the final picture must arrive.
        EXPECT_TRUE(load.ok() && !load.image.isNull()) << kind.name;
        EXPECT_EQ(shown > 0, kind.steps) << kind.name;
    }
}

} // namespace
