// How the viewer lays itself out and shows the picture, in both modes.

#include "tests/support/FormsFixture.h"
#include "tests/support/HostilePictures.h"

#include "app/State.h"
#include "options/Form2.h"
#include "toolkit/Form.h"
#include "toolkit/Twips.h"
#include "viewer/Form1.h"

#include <QTest>
#include <QWidget>

#include <algorithm>
#include <cmath>

#include <fstream>

class DisplayTest : public FormsTest {
protected:
    // A 600 x 400 picture in four colours, and a small red one after it.
    Form1& StartWithPictures()
    {
        // The last argument of MakePicture asks for quadrants: red, green, blue and yellow, read
        // row by row. The names fix the list order, so PictureIndex 0, 1 and 2 are a.jpg, b.jpg
        // and c.png.
        MakePicture(pictures + "/a.jpg", 600, 400, Qt::red, true);
        MakePicture(pictures + "/b.jpg", 40, 30, Qt::red);
        MakePicture(pictures + "/c.png", 2000, 1500, Qt::red, true);
        SeedSettings({{"Text1", pictures}, {"Text2", "*.jpg;*.png"}});
        return StartProgram();
    }
    static double Px() { return toolkit::Screen::TwipsPerPixelX(); }
};

// The parameter is the value put into Check45: 0 for own size, 1 for auto-size.
class BothModesTest : public DisplayTest, public ::testing::WithParamInterface<int> {};

// Auto-size too: a restored window must get its bar back.
TEST_P(BothModesTest, TheBoxFollowsTheWindowAndTheBarItsBottom)
{
    Form1& viewer = StartWithPictures();
    Options().Check45.SetValue(GetParam());
    Click(viewer.CommandSkip);

    // Grows and then shrinks, so a layout that follows in one direction only fails. At 15 twips a
    // pixel, 1000 by 700 is 15000 by 10500: the box is 14650 by 9500 and the bar stands at 9700.
    for (QSize outer : {QSize(829, 420), QSize(1000, 700), QSize(500, 300)}) {
        ResizeOuter(viewer, outer.width(), outer.height());
        EXPECT_NEAR(viewer.Picture1.Width(), viewer.Width() - 350, Px());
        EXPECT_NEAR(viewer.Picture1.Height(), viewer.Height() - 1000, Px());
        EXPECT_NEAR(viewer.Frame1.Top(), viewer.Height() - 800, Px());
    }
}

INSTANTIATE_TEST_SUITE_P(Display, BothModesTest, ::testing::Values(0, 1),
                         [](const auto& info) { return std::string(info.param ? "AutoSize" : "Normal"); });

TEST_F(DisplayTest, AutoSizeSwitchedOnWhileMaximizedGivesTheBarBackWhenTheWindowIsRestored)
{
    Form1& viewer = StartWithPictures();
    QWidget* window = toolkit::NativeWidget(viewer);
    Click(viewer.CommandSkip);
    const double restoredBox = viewer.Picture1.Height();
    window->showMaximized();
    // The window system maximizes in its own time, so the test waits for the box to grow instead
    // of reading it at once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return viewer.Picture1.Height() > restoredBox; }));

    Options().Check45.SetValue(1);
    // Ticking Check45 draws nothing by itself, and the pass has to happen while the window is
    // still maximized.
    viewer.DisplayPicture(); // an auto-size pass, maximized
    const double maximizedBox = viewer.Picture1.Height();
    window->showNormal();
    ASSERT_TRUE(QTest::qWaitFor([&] { return viewer.Picture1.Height() < maximizedBox; }));
    // The drawing is kept in auto-size mode, so this shows that the mode was still on after the
    // restore.
    EXPECT_TRUE(viewer.Picture1.AutoRedraw());

    EXPECT_NEAR(viewer.Picture1.Width(), viewer.Width() - 350, Px());
    EXPECT_NEAR(viewer.Frame1.Top(), viewer.Height() - 800, Px());
    // The button's place is relative to its parent; mapping it to the window lets the whole of it
    // be tested against the window's area.
    QWidget* menu = toolkit::NativeWidget(viewer.Command3);
    EXPECT_TRUE(window->rect().contains(QRect(menu->mapTo(window, QPoint(0, 0)), menu->size())))
        << "Menu lies outside the window";
}

TEST_F(DisplayTest, NormalModeShowsThePictureAtItsOwnSizeCutAtTheBox)
{
    Form1& viewer = StartWithPictures();
    // A step shows the picture after PictureIndex, so 1 leads to c.png at 2, and -1 further down
    // leads to a.jpg at 0.
    PictureIndex = 1; // c.png: larger than the box
    Click(viewer.CommandSkip);

    const QImage shown = Shown(viewer.Picture1);
    // The red quadrant of c.png is 1000 pixels wide. A red far corner then means the picture was
    // cut, since one scaled to fit would show yellow there.
    ASSERT_LT(shown.width(), 1000); // only the top-left red quadrant fits
    EXPECT_EQ(shown.pixelColor(0, 0), QColor(Qt::red));
    EXPECT_EQ(shown.pixelColor(shown.width() - 1, shown.height() - 1), QColor(Qt::red));

    PictureIndex = -1;
    Click(viewer.CommandSkip); // a.jpg: 600 x 400, four quadrants at own size
    const QImage small = Shown(viewer.Picture1);
    // The quadrants are 300 by 200 at own size, and the samples are taken at their centres. Near
    // allows for the small shifts of colour that JPEG brings.
    EXPECT_TRUE(Near(small.pixelColor(150, 100), Qt::red));
    EXPECT_TRUE(Near(small.pixelColor(450, 100), Qt::green));
    EXPECT_TRUE(Near(small.pixelColor(150, 300), Qt::blue));
    EXPECT_NE(small.pixelColor(std::min(small.width() - 1, 700), 100), QColor(Qt::green)); // past its edge
    EXPECT_DOUBLE_EQ(viewer.Picture1.GetPicture().Width(), 600 * 26.46);
}

TEST_F(DisplayTest, EnlargingTheWindowShowsMoreOfAPictureLargerThanTheBox)
{
    Form1& viewer = StartWithPictures();
    ResizeOuter(viewer, 500, 300);
    PictureIndex = 1;
    Click(viewer.CommandSkip); // c.png: its red quadrant alone is 1000 x 750
    const QImage before = Shown(viewer.Picture1);

    // At 15 twips a pixel the box becomes about 876 by 633, still inside the 1000 by 750 red
    // quadrant, so every sample below has to be red.
    ResizeOuter(viewer, 900, 700);

    const QImage after = Shown(viewer.Picture1);
    // The window grows by 400 pixels each way. The box has to take up most of that, or the samples
    // would not reach the area gained.
    ASSERT_GT(after.width(), before.width() + 300);
    ASSERT_GT(after.height(), before.height() + 300);
    // The area the box gained shows the picture, not what was cut at the old box.
    for (QPoint at : {QPoint(after.width() - 3, after.height() - 3), QPoint(after.width() - 3, 5),
                      QPoint(5, after.height() - 3), QPoint(before.width() + 20, before.height() + 20)})
        EXPECT_EQ(after.pixelColor(at), QColor(Qt::red)) << at.x() << ", " << at.y();
}

struct FitCase {
    const char* name;
    int width, height; // the picture's own size
};

void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }

class AutoSizeFitTest : public DisplayTest, public ::testing::WithParamInterface<FitCase> {};

// Judging a photo needs its shape: as large as fits, proportions kept, centred.
TEST_P(AutoSizeFitTest, TheWholePictureFitsTheBoxCentredWithItsProportions)
{
    const FitCase& c = GetParam();
    MakePicture(pictures + "/fit.jpg", c.width, c.height, Qt::red, true);
    SeedSettings({{"Text1", pictures}});
    Form1& viewer = StartProgram();
    ResizeOuter(viewer, 900, 500);
    Options().Check45.SetValue(1);

    Click(viewer.CommandSkip);

    EXPECT_EQ(viewer.Picture1.Tag(), pictures + "/fit.jpg");
    EXPECT_EQ(viewer.Picture1.ScaleMode(), toolkit::vbPixels);
    EXPECT_TRUE(viewer.Picture1.AutoRedraw());
    const QImage shown = Shown(viewer.Picture1);
    const int bw = shown.width(), bh = shown.height();
    // The smaller ratio decides. For Landscape in a box of 876 by 433 it is 876 / 3000 = 0.292, so
    // the picture is 876 by 292 and starts 70 pixels down.
    const double scale = std::min(double(bw) / c.width, double(bh) / c.height);
    const int fw = int(std::lround(c.width * scale)), fh = int(std::lround(c.height * scale));
    const int x0 = (bw - fw) / 2, y0 = (bh - fh) / 2;
    // The box's own background colour tells the margins from the picture, whose four colours
    // differ from it.
    const QColor background = toolkit::NativeWidget(viewer.Picture1)->palette().color(QPalette::Window);

    // The picture's extent along the middle row and column.
    int left = bw, right = -1, top = bh, bottom = -1;
    // left starts past the box and right before it, so a row with no picture gives a negative
    // width and fails below.
    for (int x = 0; x < bw; ++x)
        if (shown.pixelColor(x, bh / 2) != background)
            left = std::min(left, x), right = std::max(right, x);
    for (int y = 0; y < bh; ++y)
        if (shown.pixelColor(bw / 2, y) != background)
            top = std::min(top, y), bottom = std::max(bottom, y);
    EXPECT_NEAR(right - left + 1, fw, 1);
    EXPECT_NEAR(bottom - top + 1, fh, 1);
    EXPECT_NEAR(left, x0, 1) << "centred across";
    EXPECT_NEAR(top, y0, 1) << "centred down";
    // One side has to fill the box exactly: 876 in the Landscape example. A picture that is
    // centred and in proportion but too small fails here.
    EXPECT_TRUE(fw == bw || fh == bh) << "as large as fits";
    EXPECT_NEAR(double(right - left + 1) / (bottom - top + 1), double(c.width) / c.height, 0.02);

    // A quarter and three quarters of the way are the centres of the quadrants. Yellow is sampled
    // near the far corner instead, so a picture cut on that side fails.
    EXPECT_TRUE(Near(shown.pixelColor(x0 + fw / 4, y0 + fh / 4), Qt::red));
    EXPECT_TRUE(Near(shown.pixelColor(x0 + 3 * fw / 4, y0 + fh / 4), Qt::green));
    EXPECT_TRUE(Near(shown.pixelColor(x0 + fw / 4, y0 + 3 * fh / 4), Qt::blue));
    EXPECT_TRUE(Near(shown.pixelColor(x0 + fw - 3, y0 + fh - 3), Qt::yellow));
    // A picture that fills the box one way has no margin there to sample.
    if (x0 > 2)
        EXPECT_EQ(shown.pixelColor(x0 / 2, bh / 2), background);
    if (y0 > 2)
        EXPECT_EQ(shown.pixelColor(bw / 2, y0 / 2), background);
}

INSTANTIATE_TEST_SUITE_P(Shapes, AutoSizeFitTest,
                         ::testing::Values(FitCase{"Landscape", 3000, 1000}, FitCase{"Portrait", 400, 1200},
                                           FitCase{"SmallerThanTheBoxGrows", 40, 30},
                                           FitCase{"SameShapeAsTheBox", 533, 173}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DisplayTest, AutoSizeTakesEffectOnlyAtTheNextDisplay)
{
    Form1& viewer = StartWithPictures();
    Click(viewer.CommandSkip); // a.jpg at own size

    Options().Check45.SetValue(1);
    // The picture on show was drawn by a normal pass, and the tick has not changed that yet.
    EXPECT_FALSE(viewer.Picture1.AutoRedraw());
    ResizeOuter(viewer, 1100, 700); // a resize is a display pass

    EXPECT_NEAR(viewer.Picture1.Width(), viewer.Width() - 350, Px());
    EXPECT_TRUE(viewer.Picture1.AutoRedraw());
    const QImage shown = Shown(viewer.Picture1);
    // Just right of the centre and near the bottom edge: yellow if the picture fills the height of
    // about 633 pixels, background if it still has its own 400.
    EXPECT_TRUE(Near(shown.pixelColor(shown.width() / 2 + 5, shown.height() - 3), Qt::yellow)); // full height

    Options().Check45.SetValue(0);
    Click(viewer.CommandSkip); // b.jpg, at own size
    // At own size the picture starts in the corner. Fitted and centred, its 4 to 3 shape would
    // leave background at this point.
    EXPECT_TRUE(Near(Shown(viewer.Picture1).pixelColor(5, 5), Qt::red));
    EXPECT_EQ(viewer.Picture1.ScaleMode(), toolkit::vbPixels); // a normal pass leaves it
}

// A picture set while the drawing is kept goes into it by the time the box
// is painted, over what the last pass drew; the drawing a picture was taken
// from is cleared for the next pass, the picture kept as it was.
TEST_F(DisplayTest, APictureSetOverTheDrawingShowsWhenTheBoxIsPainted)
{
    MakePicture(pictures + "/a.jpg", 600, 400, Qt::red, true);
    MakePicture(pictures + "/b.jpg", 300, 200, Qt::blue);
    SeedSettings({{"Text1", pictures}});
    Form1& viewer = StartProgram();
    Options().Check45.SetValue(1);
    Click(viewer.CommandSkip); // a.jpg, fitted
    ASSERT_EQ(viewer.Picture1.Tag(), pictures + "/a.jpg");
    const QImage before = Shown(viewer.Picture1);
    // Taken from the drawing itself, which the next pass draws over; held has to keep a.jpg all
    // the same.
    const toolkit::Picture held = viewer.Picture1.Image();

    Click(viewer.CommandSkip); // b.jpg, fitted into the same drawing
    ASSERT_EQ(viewer.Picture1.Tag(), pictures + "/b.jpg");
    const QImage next = Shown(viewer.Picture1);
    // Makes sure the drawing has really changed, or finding the first image again below would
    // prove nothing.
    ASSERT_TRUE(Near(next.pixelColor(next.width() / 2, next.height() / 2), Qt::blue));

    ASSERT_TRUE(viewer.Picture1.AutoRedraw());
    viewer.Picture1.SetPicture(held); // one pixel to one, the box's size
    EXPECT_TRUE(Shown(viewer.Picture1) == before) << "the box shows the last pass's drawing, or the picture changed";
    // The picture has to stay on show when the drawing is no longer kept.
    viewer.Picture1.SetAutoRedraw(false);
    EXPECT_TRUE(Shown(viewer.Picture1) == before);
}

TEST_F(DisplayTest, AWindowSmallerThanTheMarginsKeepsTheBoxAtItsLastSizeButMovesTheBar)
{
    Form1& viewer = StartWithPictures();
    ResizeOuter(viewer, 400, 300);
    const double boxWidth = viewer.Picture1.Width();

    // The height would be 750 - 1000 = -250 twips. The bar still follows its rule, to 750 - 800 =
    // -50, just above the window's top.
    ResizeOuter(viewer, 400, 50); // 750 twips high: the box would be negative

    EXPECT_DOUBLE_EQ(viewer.Picture1.Width(), boxWidth);
    // Reckoned from the earlier height of 300 pixels: 4500 - 1000 = 3500 twips.
    EXPECT_NEAR(viewer.Picture1.Height(), 300 * Px() - 1000, Px());
    EXPECT_NEAR(viewer.Frame1.Top(), viewer.Height() - 800, Px());
}

TEST_F(DisplayTest, AFileThatCannotBeShownLeavesTheBoxEmptyButForALineNamingIt)
{
    Form1& viewer = StartWithPictures();
    // Replaces the file after the program has started, so the name stays in the list and the
    // failure comes when it is shown.
    std::ofstream(pictures + "/b.jpg") << "not a picture";

    for (int autoSize : {0, 1}) {
        Options().Check45.SetValue(autoSize);
        PictureIndex = 0;
        Click(viewer.CommandSkip);
        EXPECT_EQ(viewer.Picture1.Tag(), pictures + "/b.jpg");
        // The decode ends after the click returns, with a failure as with pixels, and the line is
        // printed then.
        EXPECT_TRUE(WaitForPixels(viewer.Picture1));
        // rfind from position 0 tests the beginning; the reason after the colon is left open, as
        // it comes from the decoder.
        EXPECT_EQ(viewer.Picture1.PrintedText().rfind("Cannot show b.jpg: ", 0), 0u) << viewer.Picture1.PrintedText();
        const QImage shown = Shown(viewer.Picture1);
        EXPECT_FALSE(Near(shown.pixelColor(shown.width() / 2, shown.height() / 2), Qt::red));
        // Back to a.jpg, which decodes: the line about b.jpg has to go from the box.
        Click(viewer.Command2);
        EXPECT_TRUE(WaitForPixels(viewer.Picture1));
        EXPECT_EQ(viewer.Picture1.PrintedText(), "");
    }
    EXPECT_TRUE(messages.empty());
}

TEST_F(DisplayTest, AFileThatCrashesItsDecoderSaysSoAndTheNextPictureShows)
{
    Form1& viewer = StartWithPictures();
    // RAW data under a .jpg name: the decoder goes by the content. The crash must not take this
    // process with it, or the steps below would not run.
    std::ofstream(pictures + "/b.jpg", std::ios::binary) << testsupport::DngThatCrashesLibRaw();

    PictureIndex = 0;
    Click(viewer.CommandSkip);
    EXPECT_EQ(viewer.Picture1.Tag(), pictures + "/b.jpg");
    EXPECT_TRUE(WaitForPixels(viewer.Picture1));
    EXPECT_EQ(viewer.Picture1.PrintedText(), "Cannot show b.jpg: the decoder crashed");
    // One picture's crash has to leave decoding usable for the next, here c.png.
    Click(viewer.CommandSkip);
    EXPECT_NE(viewer.Picture1.Tag(), pictures + "/b.jpg");
    EXPECT_TRUE(WaitForPixels(viewer.Picture1));
    EXPECT_EQ(viewer.Picture1.PrintedText(), "") << "the picture after it does not show";
    EXPECT_TRUE(messages.empty());
}

TEST_F(DisplayTest, EveryPassReadsTheFileAgain)
{
    Form1& viewer = StartWithPictures();
    PictureIndex = 0;
    Click(viewer.CommandSkip); // b.jpg, red
    // Same path and same size in pixels, so nothing but the file's content tells that it changed.
    MakePicture(pictures + "/b.jpg", 40, 30, Qt::blue);

    // No step is taken: the resize is a display pass, and a red picture kept from the last one
    // would show up here.
    ResizeOuter(viewer, 900, 500);

    EXPECT_TRUE(Near(Shown(viewer.Picture1).pixelColor(5, 5), Qt::blue));
}
