// Z and a double-click: the picture at 100 % around the pointer, its own
// pixels one to one, panned by a drag, kept on the same spot across steps,
// and decoded off the window's thread.

#include "tests/support/FormsFixture.h"

#include "options/Form2.h"
#include "pictures/DecodeBudget.h"
#include "pictures/PictureLimits.h"
#include "pictures/PictureScheduler.h"
#include "toolkit/Form.h"
#include "toolkit/PictureBox.h"
#include "viewer/Form1.h"

#include <QCoreApplication>
#include <QCursor>
#include <QImage>
#include <QTest>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>

namespace {

// Every pixel tells where it stands: red and green the low bits of x and y,
// blue their high bits. Lossless, so the box's pixels can be read back.
void MakePattern(const std::string& path, int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgb(x & 255, y & 255, (x >> 8) << 4 | (y >> 8)));
    ASSERT_TRUE(image.save(QString::fromStdString(path), "PNG"));
}

QPoint WhereFrom(QRgb pixel)
{
    return QPoint(qRed(pixel) | (qBlue(pixel) >> 4) << 8, qGreen(pixel) | (qBlue(pixel) & 15) << 8);
}

enum class How { KeyZ, DoubleClick };
enum class Pointer { OnTheBox, LeftTheBox, OffTheWindow };

struct ZoomCase {
    const char* name;
    int autoSize; // the check box: 0 own size from the top-left, 1 fitted
    How how;
    Pointer pointer;
    double atX, atY; // on the box, as a share of its inner width and height
};

void PrintTo(const ZoomCase& c, std::ostream* os) { *os << c.name; }

class ZoomTest : public FormsTest {
protected:
    static constexpr int kWidth = 1600, kHeight = 1200;

    // a.png 1600 x 1200 on show in a 900 x 600 window, then b.png and c.png.
    Form1& StartZoomable(int autoSize, QSize second = QSize(1000, 800))
    {
        MakePattern(pictures + "/a.png", kWidth, kHeight);
        MakePattern(pictures + "/b.png", second.width(), second.height());
        MakePattern(pictures + "/c.png", 700, 500);
        SeedSettings({{"Text1", pictures}, {"Text2", "*.png"}});
        // Off every window: a window shown under the pointer would take it in.
        QCursor::setPos(-1000, -1000);
        QCoreApplication::processEvents();
        Form1& viewer = StartProgram();
        ResizeOuter(viewer, 900, 600);
        Options().Check45.SetValue(autoSize);
        Click(viewer.CommandSkip);
        EXPECT_EQ(viewer.Picture1.Tag(), pictures + "/a.png");
        return viewer;
    }

    static QWidget* Box(Form1& viewer) { return toolkit::NativeWidget(viewer.Picture1); }
    // A point of the inner area, in the widget's coordinates.
    static QPoint OnBox(Form1& viewer, QPoint inner) { return Box(viewer)->contentsRect().topLeft() + inner; }

    static void ZoomBy(Form1& viewer, How how, QPoint inner)
    {
        if (how == How::KeyZ) {
            QTest::keyClick(toolkit::NativeWidget(viewer.CommandSkip), Qt::Key_Z);
        } else {
            QTest::mouseDClick(Box(viewer), Qt::LeftButton, {}, OnBox(viewer, inner));
            QTest::mouseRelease(Box(viewer), Qt::LeftButton, {}, OnBox(viewer, inner));
        }
    }

    // The box shows the file's own pixels one to one: the file's point its
    // top-left corner shows, checked over every pixel of the box.
    static QPoint ExpectOneToOne(const QImage& shown, const std::string& path)
    {
        const QImage file(QString::fromStdString(path));
        const QPoint origin = WhereFrom(shown.pixel(0, 0));
        int wrong = 0;
        for (int y = 0; y < shown.height(); ++y)
            for (int x = 0; x < shown.width(); ++x)
                if (shown.pixel(x, y) != file.pixel(origin.x() + x, origin.y() + y))
                    ++wrong;
        EXPECT_EQ(wrong, 0) << "pixels of the box that are not the file's at " << origin.x() << ", " << origin.y();
        return origin;
    }
};

class ZoomAroundTest : public ZoomTest, public ::testing::WithParamInterface<ZoomCase> {};

TEST_P(ZoomAroundTest, ShowsTheFilesOwnPixelsAroundThePointOnShowUnderThePointer)
{
    const ZoomCase& c = GetParam();
    Form1& viewer = StartZoomable(c.autoSize);
    const QImage before = Shown(viewer.Picture1);
    const int bw = before.width(), bh = before.height();
    const QPoint at(int(c.atX * bw), int(c.atY * bh));
    QTest::mouseMove(Box(viewer), OnBox(viewer, at));
    if (c.pointer == Pointer::LeftTheBox)
        QTest::mouseMove(toolkit::NativeWidget(viewer.CommandSkip));
    if (c.pointer == Pointer::OffTheWindow) {
        QCursor::setPos(-1000, -1000);
        QCoreApplication::processEvents();
    }

    ZoomBy(viewer, c.how, at);

    const QImage shown = Shown(viewer.Picture1);
    EXPECT_EQ(viewer.Picture1.PrintedText(), "");
    const QPoint origin = ExpectOneToOne(shown, pictures + "/a.png");
    // Which of the file's points was under the pointer, as the mode laid it out.
    QPointF spot(kWidth / 2.0, kHeight / 2.0);
    QPointF anchor(bw / 2.0, bh / 2.0);
    if (c.pointer == Pointer::OnTheBox || c.how == How::DoubleClick) {
        anchor = at;
        spot = at;
        if (c.autoSize) {
            const double scale = std::min(double(bw) / kWidth, double(bh) / kHeight);
            const double fw = std::round(kWidth * scale), fh = std::round(kHeight * scale);
            spot = QPointF((at.x() - std::floor((bw - fw) / 2)) * kWidth / fw,
                           (at.y() - std::floor((bh - fh) / 2)) * kHeight / fh);
        }
    }
    const QPointF expected(std::clamp(spot.x() - anchor.x(), 0.0, double(kWidth - bw)),
                           std::clamp(spot.y() - anchor.y(), 0.0, double(kHeight - bh)));
    EXPECT_NEAR(origin.x(), expected.x(), 1.0);
    EXPECT_NEAR(origin.y(), expected.y(), 1.0);
    EXPECT_TRUE(viewer.Picture1.DragToPan());
    EXPECT_TRUE(messages.empty());
}

TEST_P(ZoomAroundTest, ZoomingAgainGivesTheModesViewBack)
{
    const ZoomCase& c = GetParam();
    Form1& viewer = StartZoomable(c.autoSize);
    const QImage before = Shown(viewer.Picture1);
    const QPoint at(int(c.atX * before.width()), int(c.atY * before.height()));
    if (c.pointer == Pointer::OnTheBox)
        QTest::mouseMove(Box(viewer), OnBox(viewer, at));
    ZoomBy(viewer, c.how, at);
    const QImage zoomed = Shown(viewer.Picture1);
    ASSERT_TRUE(viewer.Picture1.DragToPan()) << "no zoom";
    // At own size the point under the pointer is at 100 % already.
    if (c.autoSize || c.pointer != Pointer::OnTheBox)
        ASSERT_NE(zoomed, before) << "the zoom changed nothing";

    ZoomBy(viewer, c.how, at);

    EXPECT_EQ(Shown(viewer.Picture1), before);
    EXPECT_FALSE(viewer.Picture1.DragToPan());
    EXPECT_EQ(viewer.Picture1.AutoRedraw(), c.autoSize == 1);
    EXPECT_EQ(viewer.Picture1.Tag(), pictures + "/a.png");
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ZoomAroundTest,
    ::testing::Values(
        ZoomCase{"KeyZFittedAtThePointer", 1, How::KeyZ, Pointer::OnTheBox, 0.7, 0.3},
        ZoomCase{"KeyZFittedNearAnEdgeStopsAtIt", 1, How::KeyZ, Pointer::OnTheBox, 0.95, 0.9},
        ZoomCase{"KeyZOwnSizeAtThePointer", 0, How::KeyZ, Pointer::OnTheBox, 0.6, 0.5},
        ZoomCase{"KeyZFittedWithThePointerGoneIsAtTheMiddle", 1, How::KeyZ, Pointer::LeftTheBox, 0.7, 0.3},
        ZoomCase{"KeyZOwnSizeWithThePointerGoneIsAtTheMiddle", 0, How::KeyZ, Pointer::LeftTheBox, 0.2, 0.2},
        ZoomCase{"KeyZWithThePointerOffTheWindowIsAtTheMiddle", 1, How::KeyZ, Pointer::OffTheWindow, 0, 0},
        ZoomCase{"DoubleClickFittedAtThePointer", 1, How::DoubleClick, Pointer::OnTheBox, 0.35, 0.6},
        ZoomCase{"DoubleClickOwnSizeAtThePointer", 0, How::DoubleClick, Pointer::OnTheBox, 0.5, 0.5}),
    [](const auto& info) { return std::string(info.param.name); });

struct DragCase {
    const char* name;
    bool zoomed;
    QPoint by;       // the pointer's move, left button down
    QPoint expected; // how far the file's point at the box's corner moves
    bool toTheLeftEdge = false; // instead: the picture's left edge comes to the box's
};

void PrintTo(const DragCase& c, std::ostream* os) { *os << c.name; }

class DragTest : public ZoomTest, public ::testing::WithParamInterface<DragCase> {};

TEST_P(DragTest, DraggingWithTheLeftButtonPansWithinThePicture)
{
    const DragCase& c = GetParam();
    Form1& viewer = StartZoomable(0);
    if (c.zoomed)
        ZoomBy(viewer, How::KeyZ, {}); // the pointer has not come: the middle
    const QPoint before = ExpectOneToOne(Shown(viewer.Picture1), pictures + "/a.png");
    const QPoint from = OnBox(viewer, QPoint(400, 250));

    QTest::mousePress(Box(viewer), Qt::LeftButton, {}, from);
    QTest::mouseMove(Box(viewer), from + c.by / 2);
    QTest::mouseMove(Box(viewer), from + c.by);
    QTest::mouseRelease(Box(viewer), Qt::LeftButton, {}, from + c.by);

    const QPoint after = ExpectOneToOne(Shown(viewer.Picture1), pictures + "/a.png");
    EXPECT_EQ(after - before, c.toTheLeftEdge ? QPoint(-before.x(), 0) : c.expected);
    if (c.toTheLeftEdge)
        EXPECT_GT(before.x(), 0) << "the picture stood at its edge already";
    EXPECT_EQ(viewer.Picture1.Tag(), pictures + "/a.png");
}

INSTANTIATE_TEST_SUITE_P(
    Drags, DragTest,
    ::testing::Values(DragCase{"LeftAndUpShowsMoreOfTheRightAndBottom", true, QPoint(-120, -60), QPoint(120, 60)},
                      DragCase{"RightAndDownShowsMoreOfTheLeftAndTop", true, QPoint(90, 40), QPoint(-90, -40)},
                      DragCase{"PastTheEdgeStopsAtIt", true, QPoint(3000, 0), QPoint(), true},
                      DragCase{"WithoutTheZoomMovesNothing", false, QPoint(-120, -60), QPoint(0, 0)}),
    [](const auto& info) { return std::string(info.param.name); });

struct StepCase {
    const char* name;
    QSize second; // b.png's own size
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class StepTest : public ZoomTest, public ::testing::WithParamInterface<StepCase> {};

// A burst is compared at one spot: the next picture comes zoomed on the same
// share of its width and height, and at once, read ahead at its own size.
TEST_P(StepTest, AStepKeepsTheZoomOnTheSameSpotInProportion)
{
    const StepCase& c = GetParam();
    Form1& viewer = StartZoomable(1, c.second);
    const QImage fitted = Shown(viewer.Picture1);
    QTest::mouseMove(Box(viewer), OnBox(viewer, QPoint(fitted.width() * 55 / 100, fitted.height() * 45 / 100)));
    ZoomBy(viewer, How::KeyZ, {});
    const QImage first = Shown(viewer.Picture1);
    const QPoint middle(first.width() / 2, first.height() / 2);
    const QPoint spot = WhereFrom(first.pixel(middle));
    pictures::testing::WaitUntilIdle();
    const int hits = pictures::testing::Counts().hits;

    QTest::keyClick(toolkit::NativeWidget(viewer.CommandSkip), Qt::Key_Right);

    EXPECT_EQ(viewer.Picture1.Tag(), pictures + "/b.png");
    EXPECT_FALSE(viewer.Picture1.GetPicture().Pending()) << "the next picture was not read ahead at its own size";
    EXPECT_GT(pictures::testing::Counts().hits, hits);
    const QImage next = Shown(viewer.Picture1);
    ExpectOneToOne(next, pictures + "/b.png");
    const QPoint there = WhereFrom(next.pixel(middle));
    EXPECT_NEAR(double(there.x()) / c.second.width(), double(spot.x()) / kWidth, 1.5 / c.second.width());
    EXPECT_NEAR(double(there.y()) / c.second.height(), double(spot.y()) / kHeight, 1.5 / c.second.height());

    QTest::keyClick(toolkit::NativeWidget(viewer.CommandSkip), Qt::Key_Left);
    EXPECT_EQ(viewer.Picture1.Tag(), pictures + "/a.png");
    const QPoint back = WhereFrom(Shown(viewer.Picture1).pixel(middle));
    EXPECT_NEAR(back.x(), spot.x(), 2);
    EXPECT_NEAR(back.y(), spot.y(), 2);
}

INSTANTIATE_TEST_SUITE_P(Sizes, StepTest,
                         ::testing::Values(StepCase{"ASmallerPicture", QSize(1000, 800)},
                                           StepCase{"ALargerOneOfAnotherShape", QSize(1300, 2400)}),
                         [](const auto& info) { return std::string(info.param.name); });

class HeldDecodeTest : public ZoomTest, public ::testing::WithParamInterface<int> {};

// With every decode held back, Z still answers at once: the mode's picture
// stays with a line that says so, steps and keys go on, and the full
// picture lands once the decode may run.
TEST_P(HeldDecodeTest, TheWindowAnswersWhileTheFullSizeDecodeWaits)
{
    Form1& viewer = StartZoomable(GetParam());
    const QImage before = Shown(viewer.Picture1);
    pictures::testing::WaitUntilIdle();
    std::optional<pictures::DecodeReservation> held =
        pictures::ReserveDecode(pictures::kMaxDecodeBytes, std::chrono::milliseconds(0));
    ASSERT_TRUE(held->held());

    ZoomBy(viewer, How::KeyZ, {});
    EXPECT_EQ(viewer.Picture1.PrintedText(), "Loading a.png at 100 %\u2026");
    QWidget* box = Box(viewer);
    const QImage waiting =
        box->grab().toImage().copy(box->contentsRect()).convertToFormat(before.format());
    EXPECT_EQ(waiting.pixel(waiting.width() / 2, waiting.height() - 5), before.pixel(before.width() / 2, before.height() - 5))
        << "the picture on show went while the full one was to come";
    QTest::keyClick(toolkit::NativeWidget(viewer.CommandSkip), Qt::Key_Right);
    EXPECT_EQ(viewer.Picture1.Tag(), pictures + "/b.png");
    EXPECT_EQ(viewer.Picture1.PrintedText(), "Loading b.png\u2026");
    QTest::keyClick(toolkit::NativeWidget(viewer.CommandSkip), Qt::Key_F1);
    EXPECT_FALSE(viewer.Picture1.PanelLines().empty());
    QTest::keyClick(toolkit::NativeWidget(viewer.CommandSkip), Qt::Key_Escape);
    EXPECT_TRUE(toolkit::testing::LoadPending(viewer.Picture1));

    held.reset();

    ExpectOneToOne(Shown(viewer.Picture1), pictures + "/b.png");
    EXPECT_EQ(viewer.Picture1.PrintedText(), "");
    EXPECT_TRUE(messages.empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, HeldDecodeTest, ::testing::Values(0, 1),
                         [](const auto& info) { return std::string(info.param ? "Fitted" : "OwnSize"); });

} // namespace
