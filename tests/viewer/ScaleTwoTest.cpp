// The viewer at a screen scale of 2 (Xft.dpi 192, or QT_SCALE_FACTOR=2): the
// twips layout scales, pictures are drawn in the screen's own pixels.

#include "tests/support/FormsFixture.h"

#include "app/State.h"
#include "options/Form2.h"
#include "toolkit/Form.h"
#include "toolkit/PictureBox.h"
#include "toolkit/Twips.h"
#include "viewer/Form1.h"

#include <QPainter>
#include <QPixmap>
#include <QTest>
#include <QWidget>

#include <cstdlib>

namespace {

// Before main makes the application object, which fixes the scale.
const bool kScaleTwo = setenv("QT_SCALE_FACTOR", "2", 1) == 0;

class ScaleTwoTest : public FormsTest {
protected:
    void SetUp() override
    {
        FormsTest::SetUp();
        ASSERT_TRUE(kScaleTwo);
        viewer = &StartProgram();
        ASSERT_DOUBLE_EQ(toolkit::NativeWidget(*viewer)->devicePixelRatioF(), 2.0)
            << "QT_SCALE_FACTOR=2 was not taken";
        ResizeOuter(*viewer, 700, 400);
    }
    // What the box shows, in the screen's own pixels, its border left out.
    QImage ShownInScreenPixels() const
    {
        EXPECT_TRUE(WaitForPixels(viewer->Picture1));
        QWidget* widget = toolkit::NativeWidget(viewer->Picture1);
        const QImage whole = widget->grab().toImage();
        const int width = int(viewer->Picture1.ScaleWidthIn(toolkit::vbPixels));
        const int height = int(viewer->Picture1.ScaleHeightIn(toolkit::vbPixels));
        const int border = (whole.width() - width) / 2;
        return whole.copy(border, border, width, height);
    }
    // One-pixel black and white columns: lost to grey if drawn at half the resolution.
    static void MakeStripes(const std::string& path, int width, int height)
    {
        QImage image(width, height, QImage::Format_RGB32);
        for (int x = 0; x < width; ++x)
            for (int y = 0; y < height; ++y)
                image.setPixel(x, y, x % 2 ? qRgb(255, 255, 255) : qRgb(0, 0, 0));
        image.save(QString::fromStdString(path), "PNG");
    }
    // How many neighbouring columns of row y differ by more than half the range.
    static int SharpColumns(const QImage& shown, int y, int from, int to)
    {
        int sharp = 0;
        for (int x = from; x + 1 < to; ++x)
            sharp += std::abs(qGray(shown.pixel(x, y)) - qGray(shown.pixel(x + 1, y))) > 128;
        return sharp;
    }
    Form1* viewer = nullptr;
};

TEST_F(ScaleTwoTest, TheTwipsLayoutScalesWithTheScreen)
{
    EXPECT_DOUBLE_EQ(toolkit::Screen::TwipsPerPixelX(), 15.0);
    EXPECT_NEAR(viewer->Picture1.Width(), viewer->Width() - 350, 15);
    EXPECT_EQ(viewer->Picture1.ScaleWidthIn(toolkit::vbPixels), 2 * viewer->Picture1.InnerWidthPixels());
}

TEST_F(ScaleTwoTest, APictureAtItsOwnSizeIsDrawnOnePicturePixelToOneScreenPixel)
{
    MakeStripes(pictures + "/a.png", 200, 60);
    Options().Text2.SetText("*.png");
    Options().Text1.SetText(pictures);
    Settle();

    Click(viewer->CommandSkip);

    const QImage shown = ShownInScreenPixels();
    EXPECT_GE(SharpColumns(shown, 30, 0, 200), 195) << "the columns were enlarged or smoothed";
    EXPECT_EQ(qGray(shown.pixel(0, 30)), 0);
    EXPECT_EQ(qGray(shown.pixel(1, 30)), 255);
}

// A picture larger than the box, in the screen's pixels: the decoder's clip
// must cover the whole box, not the quarter that the layer's pixels would.
TEST_F(ScaleTwoTest, TheDecodersClipCoversTheBoxInScreenPixels)
{
    const int width = int(viewer->Picture1.ScaleWidthIn(toolkit::vbPixels));
    const int height = int(viewer->Picture1.ScaleHeightIn(toolkit::vbPixels));
    MakePicture(pictures + "/a.jpg", width * 2, height * 2, Qt::red, true);
    Options().Text1.SetText(pictures);
    Settle();

    Click(viewer->CommandSkip);

    const QImage shown = ShownInScreenPixels();
    EXPECT_TRUE(Near(shown.pixelColor(width - 3, height - 3), Qt::red)) << "the bottom-right corner is not drawn";
    EXPECT_TRUE(Near(shown.pixelColor(3, 3), Qt::red));
}

TEST_F(ScaleTwoTest, AutoSizeFitsIntoTheBoxsScreenPixels)
{
    const int width = int(viewer->Picture1.ScaleWidthIn(toolkit::vbPixels));
    const int height = int(viewer->Picture1.ScaleHeightIn(toolkit::vbPixels));
    MakeStripes(pictures + "/a.png", width, height / 2); // fits at 1:1, across the whole width
    Options().Text2.SetText("*.png");
    Options().Text1.SetText(pictures);
    Settle();
    Options().Check45.SetValue(1);

    Click(viewer->CommandSkip);

    const QImage shown = ShownInScreenPixels();
    EXPECT_GE(SharpColumns(shown, height / 2, 0, width), width - 5) << "drawn at half the resolution";
    const toolkit::Picture drawn = viewer->Picture1.GetPicture();
    EXPECT_DOUBLE_EQ(drawn.Width(), width * 26.46);
    EXPECT_DOUBLE_EQ(drawn.Height(), height * 26.46);
}

TEST_F(ScaleTwoTest, TheZoomShowsOnePicturePixelToOneScreenPixel)
{
    const int width = int(viewer->Picture1.ScaleWidthIn(toolkit::vbPixels));
    const int height = int(viewer->Picture1.ScaleHeightIn(toolkit::vbPixels));
    MakeStripes(pictures + "/a.png", width * 3, height * 3);
    Options().Text2.SetText("*.png");
    Options().Text1.SetText(pictures);
    Settle();
    Options().Check45.SetValue(1);
    Click(viewer->CommandSkip);
    ShownInScreenPixels();

    QTest::keyClick(toolkit::NativeWidget(viewer->CommandSkip), Qt::Key_Z);

    const QImage shown = ShownInScreenPixels();
    EXPECT_GE(SharpColumns(shown, height / 2, 0, width), width - 2) << "the columns were enlarged or smoothed";
    EXPECT_GE(SharpColumns(shown, 3, 0, width), width - 2);
    EXPECT_DOUBLE_EQ(viewer->Picture1.GetPicture().Width(), width * 3 * 26.46) << "not the whole picture";
    EXPECT_FALSE(viewer->Picture1.AutoRedraw());
}

} // namespace
