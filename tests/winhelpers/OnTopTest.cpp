// The two always-on-top switches of the Options window, through the real
// check boxes and forms on the offscreen platform.

#include "tests/support/FormsFixture.h"

#include "options/Form2.h"
#include "toolkit/Form.h"
#include "viewer/Form1.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QRect>
#include <QWidget>
#include <QWindow>

namespace {

// Counts what a native window would see if it were hidden or made anew.
class WindowWatch : public QObject {
public:
    explicit WindowWatch(QWindow* window) { window->installEventFilter(this); }
    int hidden = 0;
    int surfaceChanges = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        hidden += event->type() == QEvent::Hide;
        surfaceChanges += event->type() == QEvent::PlatformSurface;
        return false;
    }
};

class OptionsOnTopTest : public FormsTest {
protected:
    static QWindow* Native(const toolkit::Form& form) { return toolkit::NativeWidget(form)->windowHandle(); }
    static bool Topmost(const toolkit::Form& form)
    {
        return Native(form)->flags().testFlag(Qt::WindowStaysOnTopHint);
    }
    // The platform answers a geometry change with an event of its own.
    static QRect Outer(const toolkit::Form& form)
    {
        QCoreApplication::processEvents();
        return toolkit::NativeWidget(form)->frameGeometry();
    }

    // The same native window, still on show: not hidden, not made anew.
    static void ExpectSameWindow(const toolkit::Form& form, QWindow* native, WId id, const WindowWatch& watch)
    {
        EXPECT_EQ(Native(form), native);
        EXPECT_EQ(native->winId(), id);
        EXPECT_TRUE(native->isVisible());
        EXPECT_TRUE(form.Visible());
        EXPECT_EQ(watch.hidden, 0);
        EXPECT_EQ(watch.surfaceChanges, 0);
    }
};

TEST_F(OptionsOnTopTest, PicturesSwitchMakesTheViewerTopmostAndBackInPlace)
{
    Form1& viewer = StartProgram();
    Form2& options = ShowOptions();
    ASSERT_FALSE(Topmost(viewer));
    const QRect before = Outer(viewer);
    QWindow* native = Native(viewer);
    const WId id = native->winId();
    const WindowWatch watch(native);

    Click(options.Check11);
    EXPECT_EQ(options.Check11.Value(), 1);
    EXPECT_TRUE(Topmost(viewer));
    EXPECT_FALSE(Topmost(options));
    EXPECT_EQ(Outer(viewer), before);
    ExpectSameWindow(viewer, native, id, watch);

    Click(options.Check11);
    EXPECT_EQ(options.Check11.Value(), 0);
    EXPECT_FALSE(Topmost(viewer));
    EXPECT_EQ(Outer(viewer), before);
    ExpectSameWindow(viewer, native, id, watch);
}

TEST_F(OptionsOnTopTest, OptionsSwitchMakesTheOptionsWindowTopmostAndBackInPlace)
{
    Form1& viewer = StartProgram();
    Form2& options = ShowOptions();
    const QRect before = Outer(options);
    QWindow* native = Native(options);
    const WId id = native->winId();
    const WindowWatch watch(native);

    Click(options.Check22);
    EXPECT_TRUE(Topmost(options));
    EXPECT_FALSE(Topmost(viewer));
    EXPECT_EQ(Outer(options), before);
    ExpectSameWindow(options, native, id, watch);

    Click(options.Check22);
    EXPECT_FALSE(Topmost(options));
    EXPECT_EQ(Outer(options), before);
    ExpectSameWindow(options, native, id, watch);
}

TEST_F(OptionsOnTopTest, HiddenAndShownAgainTheOptionsWindowStaysTopmost)
{
    StartProgram();
    Form2& options = ShowOptions();
    Click(options.Check22);
    Click(options.Command1); // OK
    ASSERT_FALSE(options.Visible());

    Form2& again = ShowOptions();
    EXPECT_EQ(&again, &options);
    EXPECT_TRUE(again.Visible());
    EXPECT_EQ(again.Check22.Value(), 1);
    EXPECT_TRUE(Topmost(again));
}

TEST_F(OptionsOnTopTest, RecreatedOptionsWindowStartsUncheckedAndOrdinaryWhileTheViewerStaysTopmost)
{
    Form1& viewer = StartProgram();
    Form2& options = ShowOptions();
    Click(options.Check11);
    Click(options.Check22);
    ASSERT_TRUE(Topmost(viewer));
    ASSERT_TRUE(Topmost(options));

    toolkit::NativeWidget(options)->close(); // the close box
    QCoreApplication::processEvents();
    ASSERT_FALSE(toolkit::Forms::Exists<Form2>());

    Form2& recreated = ShowOptions();
    EXPECT_EQ(recreated.Check11.Value(), 0);
    EXPECT_EQ(recreated.Check22.Value(), 0);
    EXPECT_FALSE(Topmost(recreated));
    EXPECT_TRUE(Topmost(viewer));
}

// A width stored in twips can fall on half a pixel: the layer shows it rounded
// away from zero, the switch rounds it to the even pixel. The new outer size
// must be the outer one, frame included, and stay so at every further click.
TEST_F(OptionsOnTopTest, SizeOnAHalfPixelBecomesTheEvenOuterSizeAndDoesNotGrow)
{
    Form1& viewer = StartProgram();
    Form2& options = ShowOptions();
    QWidget* window = toolkit::NativeWidget(viewer);
    const int frameWidth = Outer(viewer).width() - window->width();
    ASSERT_GT(frameWidth, 0) << "the platform draws no frame: outer and client sizes cannot be told apart";
    ASSERT_TRUE(viewer.SetWidth(900.5 * 15));
    const QRect before = Outer(viewer);
    ASSERT_EQ(before.width(), 901);

    for (int click = 1; click <= 3; ++click) {
        Click(options.Check11);
        const QRect after = Outer(viewer);
        EXPECT_EQ(after.width(), 900) << "click " << click;
        EXPECT_EQ(window->width(), 900 - frameWidth) << "click " << click;
        EXPECT_EQ(after.height(), before.height()) << "click " << click;
        EXPECT_EQ(after.topLeft(), before.topLeft()) << "click " << click;
    }
}

} // namespace
