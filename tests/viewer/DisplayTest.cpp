// How the viewer lays itself out and shows the picture, in both modes.

#include "tests/support/FormsFixture.h"

#include "app/State.h"
#include "options/Form2.h"
#include "toolkit/Form.h"
#include "toolkit/Twips.h"
#include "viewer/Form1.h"

#include <QTest>

#include <fstream>

class DisplayTest : public FormsTest {
protected:
    // A 600 x 400 picture in four colours, and a small red one after it.
    Form1& StartWithPictures()
    {
        MakePicture(pictures + "/a.jpg", 600, 400, Qt::red, true);
        MakePicture(pictures + "/b.jpg", 40, 30, Qt::red);
        MakePicture(pictures + "/c.png", 2000, 1500, Qt::red, true);
        SeedSettings({{"Text1", pictures}, {"Text2", "*.jpg;*.png"}});
        return StartProgram();
    }
    static double Px() { return toolkit::Screen::TwipsPerPixelX(); }
};

TEST_F(DisplayTest, NormalModeSizesTheBoxToTheWindowAndMovesTheBarToItsBottom)
{
    Form1& viewer = StartWithPictures();

    for (QSize outer : {QSize(829, 420), QSize(1000, 700), QSize(500, 300)}) {
        ResizeOuter(viewer, outer.width(), outer.height());
        EXPECT_NEAR(viewer.Picture1.Width(), viewer.Width() - 350, Px());
        EXPECT_NEAR(viewer.Picture1.Height(), viewer.Height() - 1000, Px());
        EXPECT_NEAR(viewer.Frame1.Top(), viewer.Height() - 800, Px());
    }
}

TEST_F(DisplayTest, NormalModeShowsThePictureAtItsOwnSizeCutAtTheBox)
{
    Form1& viewer = StartWithPictures();
    PictureIndex = 1; // c.png: larger than the box
    Click(viewer.CommandSkip);

    const QImage shown = Shown(viewer.Picture1);
    ASSERT_LT(shown.width(), 1000); // only the top-left red quadrant fits
    EXPECT_EQ(shown.pixelColor(0, 0), QColor(Qt::red));
    EXPECT_EQ(shown.pixelColor(shown.width() - 1, shown.height() - 1), QColor(Qt::red));

    PictureIndex = -1;
    Click(viewer.CommandSkip); // a.jpg: 600 x 400, four quadrants at own size
    const QImage small = Shown(viewer.Picture1);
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

    ResizeOuter(viewer, 900, 700);

    const QImage after = Shown(viewer.Picture1);
    ASSERT_GT(after.width(), before.width() + 300);
    ASSERT_GT(after.height(), before.height() + 300);
    // The area the box gained shows the picture, not what was cut at the old box.
    for (QPoint at : {QPoint(after.width() - 3, after.height() - 3), QPoint(after.width() - 3, 5),
                      QPoint(5, after.height() - 3), QPoint(before.width() + 20, before.height() + 20)})
        EXPECT_EQ(after.pixelColor(at), QColor(Qt::red)) << at.x() << ", " << at.y();
}

TEST_F(DisplayTest, AutoSizeStretchesTheWholePictureOverTheUnchangedBox)
{
    Form1& viewer = StartWithPictures();
    const double boxWidth = viewer.Picture1.Width();
    const double barTop = viewer.Frame1.Top();
    Options().Check45.SetValue(1);

    Click(viewer.CommandSkip); // b.jpg would do too; a.jpg shows the four quadrants
    Click(viewer.Command2);

    EXPECT_EQ(viewer.Picture1.Tag(), pictures + "/a.jpg");
    EXPECT_EQ(viewer.Picture1.ScaleMode(), toolkit::vbPixels);
    EXPECT_TRUE(viewer.Picture1.AutoRedraw());
    EXPECT_DOUBLE_EQ(viewer.Picture1.Width(), boxWidth);
    EXPECT_DOUBLE_EQ(viewer.Frame1.Top(), barTop);
    const QImage shown = Shown(viewer.Picture1);
    const int w = shown.width(), h = shown.height();
    EXPECT_TRUE(Near(shown.pixelColor(w / 4, h / 4), Qt::red));
    EXPECT_TRUE(Near(shown.pixelColor(3 * w / 4, h / 4), Qt::green));
    EXPECT_TRUE(Near(shown.pixelColor(w / 4, 3 * h / 4), Qt::blue));
    EXPECT_TRUE(Near(shown.pixelColor(3 * w / 4, 3 * h / 4), Qt::yellow));
    EXPECT_TRUE(Near(shown.pixelColor(w - 2, h - 2), Qt::yellow)); // stretched to the corner
}

TEST_F(DisplayTest, AutoSizeTakesEffectOnlyAtTheNextDisplayAndResizingKeepsTheBox)
{
    Form1& viewer = StartWithPictures();
    Click(viewer.CommandSkip);
    Click(viewer.Command2); // a.jpg at own size
    const double boxWidth = viewer.Picture1.Width();

    Options().Check45.SetValue(1);
    EXPECT_FALSE(viewer.Picture1.AutoRedraw());
    ResizeOuter(viewer, 1100, 700); // a resize is a display pass

    EXPECT_DOUBLE_EQ(viewer.Picture1.Width(), boxWidth);
    const QImage shown = Shown(viewer.Picture1);
    EXPECT_TRUE(Near(shown.pixelColor(shown.width() - 2, shown.height() - 2), Qt::yellow));

    Options().Check45.SetValue(0);
    Click(viewer.CommandSkip); // b.jpg, at own size, in a box sized to the window again
    EXPECT_NEAR(viewer.Picture1.Width(), viewer.Width() - 350, Px());
    EXPECT_EQ(viewer.Picture1.ScaleMode(), toolkit::vbPixels); // a normal pass leaves it
}

TEST_F(DisplayTest, AWindowSmallerThanTheMarginsKeepsTheBoxAtItsLastSizeButMovesTheBar)
{
    Form1& viewer = StartWithPictures();
    ResizeOuter(viewer, 400, 300);
    const double boxWidth = viewer.Picture1.Width();

    ResizeOuter(viewer, 400, 50); // 750 twips high: the box would be negative

    EXPECT_DOUBLE_EQ(viewer.Picture1.Width(), boxWidth);
    EXPECT_NEAR(viewer.Picture1.Height(), 300 * Px() - 1000, Px());
    EXPECT_NEAR(viewer.Frame1.Top(), viewer.Height() - 800, Px());
}

TEST_F(DisplayTest, AFileThatCannotBeShownLeavesTheBoxEmptyButForALineNamingIt)
{
    Form1& viewer = StartWithPictures();
    std::ofstream(pictures + "/b.jpg") << "not a picture";

    for (int autoSize : {0, 1}) {
        Options().Check45.SetValue(autoSize);
        Click(viewer.CommandSkip);
        EXPECT_EQ(viewer.Picture1.Tag(), pictures + "/b.jpg");
        EXPECT_EQ(viewer.Picture1.PrintedText().rfind("Cannot show b.jpg: ", 0), 0u) << viewer.Picture1.PrintedText();
        const QImage shown = Shown(viewer.Picture1);
        EXPECT_FALSE(Near(shown.pixelColor(shown.width() / 2, shown.height() / 2), Qt::red));
        Click(viewer.Command2);
        EXPECT_EQ(viewer.Picture1.PrintedText(), "");
    }
    EXPECT_TRUE(messages.empty());
}

TEST_F(DisplayTest, EveryPassReadsTheFileAgain)
{
    Form1& viewer = StartWithPictures();
    Click(viewer.CommandSkip); // b.jpg, red
    MakePicture(pictures + "/b.jpg", 40, 30, Qt::blue);

    ResizeOuter(viewer, 900, 500);

    EXPECT_TRUE(Near(Shown(viewer.Picture1).pixelColor(5, 5), Qt::blue));
}
