// A large progressive JPEG that was not read ahead shows coarse at once, then
// sharpens in place; what lands is always the file the box's Tag names.

#include "tests/support/FormsFixture.h"
#include "tests/support/HostilePictures.h"

#include "app/State.h"
#include "options/Form2.h"
#include "pictures/PictureFile.h"
#include "pictures/PictureScheduler.h"
#include "tests/support/NoReadAhead.h"
#include "toolkit/Form.h"
#include "toolkit/PictureBox.h"
#include "viewer/Form1.h"

#include <QApplication>
#include <QCoreApplication>
#include <QPainter>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace {

// Gradients under fine noise: the first scans lose the noise, so a coarse
// picture is told from the full one.
void MakeProgressive(const std::string& path, QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    quint32 seed = 4242;
    for (int y = 0; y < size.height(); ++y) {
        QRgb* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            seed = seed * 1664525u + 1013904223u;
            const int noise = int(seed >> 25);
            row[x] = qRgb((x * 200 / size.width() + noise) & 0xff, (y * 200 / size.height() + noise) & 0xff, 128);
        }
    }
    const std::string bytes = testsupport::EncodeJpeg(image, 92, true);
    ASSERT_FALSE(bytes.empty());
    std::ofstream(path, std::ios::binary) << bytes;
}

// The largest difference of any channel of any pixel; 255 for other sizes.
int MaxDifference(const QImage& a, const QImage& b)
{
    if (a.size() != b.size())
        return 255;
    const QImage x = a.convertToFormat(QImage::Format_RGB32);
    const QImage y = b.convertToFormat(QImage::Format_RGB32);
    int most = 0;
    for (int row = 0; row < x.height(); ++row) {
        const QRgb* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
        const QRgb* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col)
            most = std::max({most, std::abs(qRed(p[col]) - qRed(q[col])), std::abs(qGreen(p[col]) - qGreen(q[col])),
                             std::abs(qBlue(p[col]) - qBlue(q[col]))});
    }
    return most;
}

// The mean colour of a square of side 2 * half around the middle of image.
QColor MiddleMean(const QImage& image, int half = 24)
{
    long r = 0, g = 0, b = 0;
    const QPoint middle(image.width() / 2, image.height() / 2);
    for (int y = middle.y() - half; y < middle.y() + half; ++y)
        for (int x = middle.x() - half; x < middle.x() + half; ++x) {
            const QRgb p = image.pixel(x, y);
            r += qRed(p);
            g += qGreen(p);
            b += qBlue(p);
        }
    const long n = 4L * half * half;
    return QColor(int(r / n), int(g / n), int(b / n));
}

const QSize kLarge(2200, 1400);
constexpr int kCoarse = 24; // a coarse picture is at least this far off somewhere
constexpr int kSmoothing = 2; // a stretched drawing may round differently by this much

// What a pass shows of path when decoded in one go: at own size from the
// top-left corner, or fitted into the box as the viewer fits it: as large as
// fits, proportions kept, centred in whole pixels, the box's background around.
QImage Expected(const std::string& path, const toolkit::PictureBox& box, bool stretched)
{
    const QSize inner(box.InnerWidthPixels(), box.InnerHeightPixels());
    using pictures::PictureRequest;
    pictures::PictureLoad load = pictures::LoadPictureFile(
        path, {stretched ? PictureRequest::Fit::Scale : PictureRequest::Fit::Clip, inner});
    if (!stretched)
        return load.image;
    load = pictures::ReducedToFit(std::move(load), inner); // as the decoder's helper hands it over
    QImage drawing(inner, QImage::Format_RGB32);
    drawing.fill(QApplication::palette().color(QPalette::Window));
    const double scale = std::min(double(inner.width()) / load.ownSize.width(), double(inner.height()) / load.ownSize.height());
    const double width = std::round(load.ownSize.width() * scale), height = std::round(load.ownSize.height() * scale);
    QPainter painter(&drawing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRectF(std::floor((inner.width() - width) / 2), std::floor((inner.height() - height) / 2), width, height),
                      load.image, QRectF(QPointF(0, 0), QSizeF(load.image.size())));
    return drawing;
}

// Until the worker has nothing left and what it posted has been handled.
void Settle()
{
    pictures::testing::WaitUntilIdle();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

} // namespace

struct ModeCase {
    const char* name;
    bool autoSize;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class ProgressiveTest : public FormsTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ProgressiveTest, ACoarsePictureShowsAtOnceAndTheFullDecodeReplacesItInPlace)
{
    const std::string path = pictures + "/a.jpg";
    MakeProgressive(path, kLarge);
    SeedSettings({{"Text1", pictures}});
    Form1& viewer = StartProgram();
    Options().Check45.SetValue(GetParam().autoSize ? 1 : 0);
    NoReadAhead off; // else the step joins a decode already far along
    PictureIndex = -1;
    Click(viewer.CommandSkip);

    // Taken before the test's own decode of the file gives the full one time to come.
    const QImage coarse = Shown(viewer.Picture1);
    const QImage expected = Expected(path, viewer.Picture1, GetParam().autoSize);
    const int tolerance = GetParam().autoSize ? kSmoothing : 0;
    EXPECT_EQ(viewer.Picture1.Tag(), path);
    EXPECT_GT(MaxDifference(coarse, expected), kCoarse) << "the first picture is already the full one";
    EXPECT_TRUE(Near(MiddleMean(coarse), MiddleMean(expected)))
        << "the first picture is not this picture";

    EXPECT_TRUE(QTest::qWaitFor([&] { return MaxDifference(Shown(viewer.Picture1), expected) <= tolerance; }, 10000))
        << "the full decode never showed; off by " << MaxDifference(Shown(viewer.Picture1), expected);
    Settle();
    EXPECT_LE(MaxDifference(Shown(viewer.Picture1), expected), tolerance);
    EXPECT_EQ(viewer.Picture1.Tag(), path);
    EXPECT_DOUBLE_EQ(viewer.Picture1.GetPicture().Width(),
                     GetParam().autoSize ? viewer.Picture1.InnerWidthPixels() * 26.46 : kLarge.width() * 26.46);
}

INSTANTIATE_TEST_SUITE_P(Modes, ProgressiveTest,
                         ::testing::Values(ModeCase{"OwnSize", false}, ModeCase{"AutoSize", true}),
                         [](const auto& info) { return std::string(info.param.name); });

enum class Meanwhile { StepToNext, SortingClick, WindowResized, AutoSizeTicked, AutoSizeTickedAndWindowResized };

struct MeanwhileCase {
    const char* name;
    Meanwhile meanwhile;
    bool autoSize = false; ///< the mode of the pass that showed the progressive picture
};

void PrintTo(const MeanwhileCase& c, std::ostream* os) { *os << c.name; }

class ProgressiveMeanwhileTest : public FormsTest, public ::testing::WithParamInterface<MeanwhileCase> {};

TEST_P(ProgressiveMeanwhileTest, WhatLandsIsTheLatestPassNeverTheOldPicture)
{
    const std::string path = pictures + "/a.jpg";
    const std::string after = pictures + "/b.jpg";
    const std::string sorted = temp / "sorted";
    std::filesystem::create_directories(sorted);
    MakeProgressive(path, kLarge);
    MakePicture(after, 300, 200, Colour(2));
    SeedSettings({{"Text1", pictures}, {"TextMoveName-0", "Keep"}, {"TextMove-0", sorted}});
    Form1& viewer = StartProgram();
    bool stretched = GetParam().autoSize;
    Options().Check45.SetValue(stretched ? 1 : 0);
    NoReadAhead off; // else the step joins a decode already far along
    PictureIndex = -1;
    Click(viewer.CommandSkip);
    const QImage first = Shown(viewer.Picture1); // before the test's own decode of the file
    ASSERT_GT(MaxDifference(first, Expected(path, viewer.Picture1, stretched)), kCoarse)
        << "the refinement was over before the test could act";

    std::string shows = path;
    switch (GetParam().meanwhile) {
    case Meanwhile::StepToNext:
        Click(viewer.CommandSkip);
        shows = after;
        break;
    case Meanwhile::SortingClick:
        ASSERT_TRUE(viewer.Command1[0].Visible());
        Click(viewer.Command1[0]);
        WaitForSorts(viewer);
        EXPECT_TRUE(std::filesystem::exists(sorted + "/a.jpg"));
        shows = after;
        break;
    case Meanwhile::WindowResized:
        ResizeOuter(viewer, 500, 320);
        break;
    case Meanwhile::AutoSizeTicked: // counts from the next pass: this one refines at own size
        Options().Check45.SetValue(1);
        break;
    case Meanwhile::AutoSizeTickedAndWindowResized:
        Options().Check45.SetValue(1);
        ResizeOuter(viewer, 700, 480);
        stretched = true;
        break;
    }
    EXPECT_EQ(viewer.Picture1.Tag(), shows);
    Settle();
    EXPECT_EQ(viewer.Picture1.Tag(), shows);
    const QImage expected = Expected(shows, viewer.Picture1, stretched);
    const int tolerance = stretched ? kSmoothing : 0;
    if (shows == path) {
        EXPECT_TRUE(QTest::qWaitFor([&] { return MaxDifference(Shown(viewer.Picture1), expected) <= tolerance; }, 10000));
    }
    Settle();
    const QImage shown = Shown(viewer.Picture1);
    if (shows == path) {
        EXPECT_LE(MaxDifference(shown, expected), tolerance) << "the old pass's picture landed";
    } else {
        // Fitted, the 300 x 200 picture is centred; at own size it starts at the corner.
        const QPoint middle(shown.width() / 2, shown.height() / 2);
        const std::vector<QPoint> inside = stretched ? std::vector<QPoint>{middle, middle + QPoint(-40, -20), middle + QPoint(40, 20)}
                                                     : std::vector<QPoint>{QPoint(5, 5), QPoint(290, 190), QPoint(150, 100)};
        for (QPoint at : inside)
            EXPECT_TRUE(Near(shown.pixelColor(at), Colour(2))) << "the old picture landed at " << at.x() << "," << at.y();
        if (!stretched) { // past its own size, nothing of it
            EXPECT_FALSE(Near(shown.pixelColor(400, 100), Colour(2)));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ProgressiveMeanwhileTest,
    ::testing::Values(MeanwhileCase{"StepToNext", Meanwhile::StepToNext},
                      MeanwhileCase{"SortingClick", Meanwhile::SortingClick},
                      MeanwhileCase{"WindowResized", Meanwhile::WindowResized},
                      MeanwhileCase{"WindowResizedInAutoSize", Meanwhile::WindowResized, true},
                      MeanwhileCase{"StepToNextInAutoSize", Meanwhile::StepToNext, true},
                      MeanwhileCase{"AutoSizeTicked", Meanwhile::AutoSizeTicked},
                      MeanwhileCase{"AutoSizeTickedAndWindowResized", Meanwhile::AutoSizeTickedAndWindowResized}),
    [](const auto& info) { return std::string(info.param.name); });
