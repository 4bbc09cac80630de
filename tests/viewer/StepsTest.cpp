// A step shows its picture's name at once and never waits for its decode;
// the pixels follow, only ever the named picture's, the newest step's only.

#include "tests/support/FormsFixture.h"

#include "app/State.h"
#include "options/Form2.h"
#include "pictures/PictureScheduler.h"
#include "tests/support/NoReadAhead.h"
#include "toolkit/Form.h"
#include "toolkit/PictureBox.h"
#include "viewer/Form1.h"

#include <QApplication>
#include <QKeyEvent>
#include <QTest>
#include <QWidget>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace {

// What the box draws now, without waiting for pixels to come.
QColor CentreNow(const toolkit::PictureBox& box)
{
    // grab() paints the widget on the spot, so this is its present state even while a load is
    // pending.
    const QImage whole = toolkit::NativeWidget(box)->grab().toImage();
    return whole.pixelColor(whole.width() / 2, whole.height() / 2);
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // The empty braces are the end-of-stream iterator. A file that cannot be opened reads as an
    // empty string, so a missing copy differs from any source that has content.
    return {std::istreambuf_iterator<char>(in), {}};
}

} // namespace

// The same burst runs with auto-size off and on; the name ends up in the test's name.
struct BurstCase {
    const char* name;
    bool autoSize;
};

void PrintTo(const BurstCase& c, std::ostream* os) { *os << c.name; }

class StepsBurstTest : public FormsTest, public ::testing::WithParamInterface<BurstCase> {};

// Large pictures, so that each decode takes far longer than a click.
TEST_P(StepsBurstTest, QuickStepsNameEachPictureAtOnceAndEndOnTheLastOneAlone)
{
    const int count = 5;
    // Each picture gets the colour of its own index, so one pixel tells which picture is being
    // drawn.
    for (int i = 0; i < count; ++i)
        MakePicture(pictures + "/p" + std::to_string(i) + ".png", 4000, 3000, Colour(i));
    SeedSettings({{"Text1", pictures}, {"Text2", "*.png"}});
    Form1& viewer = StartProgram();
    Options().Check45.SetValue(GetParam().autoSize ? 1 : 0);
    // With reading ahead on, a later picture could be in memory before its click, and then neither
    // the pending check nor the decode counts would hold.
    NoReadAhead off;
    // The counts are running totals that include work from before the burst, so only the
    // differences from here are checked.
    const pictures::PictureScheduler::Counts before = pictures::testing::Counts();
    // The first step of the loop then lands on index 0, p0.png.
    PictureIndex = -1;

    for (int i = 0; i < count; ++i) {
        Click(viewer.CommandSkip);
        const std::string name = "p" + std::to_string(i) + ".png";
        EXPECT_EQ(viewer.Picture1.Tag(), pictures + "/" + name);
        EXPECT_NE(viewer.Caption().find(name), std::string::npos) << viewer.Caption();
        EXPECT_TRUE(toolkit::testing::LoadPending(viewer.Picture1)) << "the click waited for " << name << "'s decode";
        // Never the picture before as if it were this one.
        const QColor now = CentreNow(viewer.Picture1);
        // For p2.png this tries the colours of 0, 1, 3 and 4. Its own colour is left out, since
        // showing that would be no mistake.
        for (int other = 0; other < count; ++other) {
            if (other != i) {
                EXPECT_FALSE(Near(now, Colour(other))) << name << " shows p" << other << ".png's pixels";
            }
        }
    }

    // Shown waits for the pixels, so the burst has settled before the text and the counts are
    // read.
    const QImage shown = Shown(viewer.Picture1);
    EXPECT_TRUE(Near(shown.pixelColor(shown.width() / 2, shown.height() / 2), Colour(count - 1)));
    EXPECT_EQ(viewer.Picture1.PrintedText(), "");
    const pictures::PictureScheduler::Counts after = pictures::testing::Counts();
    // Five steps start five loads: the four overtaken ones must be abandoned and only p4.png
    // decoded to the end.
    EXPECT_EQ(after.decoded - before.decoded, 1) << "a decode no longer wanted was finished and shown";
    EXPECT_EQ(after.abandoned - before.abandoned, count - 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, StepsBurstTest,
                         ::testing::Values(BurstCase{"OwnSize", false}, BurstCase{"AutoSize", true}),
                         [](const auto& info) { return std::string(info.param.name); });

class StepsTest : public FormsTest {};

TEST_F(StepsTest, WhileItsPixelsComeTheBoxSaysSoAndThenShowsThem)
{
    MakePicture(pictures + "/big.png", 4000, 3000, Colour(2));
    SeedSettings({{"Text1", pictures}, {"Text2", "*.png"}});
    Form1& viewer = StartProgram();
    NoReadAhead off;
    PictureIndex = -1;

    Click(viewer.CommandSkip);

    // An ASSERT, because the loading text below is there only while the pixels are still to come.
    ASSERT_TRUE(toolkit::testing::LoadPending(viewer.Picture1));
    EXPECT_EQ(viewer.Picture1.PrintedText(), "Loading big.png\u2026");
    const QImage shown = Shown(viewer.Picture1);
    EXPECT_TRUE(Near(shown.pixelColor(shown.width() / 2, shown.height() / 2), Colour(2)));
    // The text must go once the pixels are in, or it would lie over the picture.
    EXPECT_EQ(viewer.Picture1.PrintedText(), "");
}

// Right taps queued faster than they are handled: the screen shows each step
// before the next one runs.
TEST_F(StepsTest, QueuedStepKeysEachRepaintTheBoxBeforeTheNext)
{
    const std::vector<std::string> names = {"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg", "f.jpg"};
    MakePictures(pictures, names);
    SeedSettings({{"Text1", pictures}});
    Form1& viewer = StartProgram();
    PictureIndex = -1;
    // A window not yet on screen gets no paint events, and the counts below would stay flat.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(toolkit::NativeWidget(viewer)));
    QWidget* focused = toolkit::NativeWidget(viewer.CommandSkip);
    focused->setFocus();

    // Watches two widgets at once: it counts the paints of the box and notes the running total at
    // each key press. Entry i is thus the number of paints before step i was handled. Returning
    // false lets the events go on to their widgets.
    struct Counter : QObject {
        QObject* box = nullptr;
        QObject* keys = nullptr;
        int paints = 0;
        std::vector<int> paintsAtEachKey;
        bool eventFilter(QObject* watched, QEvent* event) override
        {
            if (watched == box && event->type() == QEvent::Paint)
                ++paints;
            if (watched == keys && event->type() == QEvent::KeyPress)
                paintsAtEachKey.push_back(paints);
            return false;
        }
    } counter;
    counter.box = toolkit::NativeWidget(viewer.Picture1);
    counter.keys = focused;
    qApp->installEventFilter(&counter); // seen before the window's own key handling
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Posting only queues the events, so all six presses wait before the first is handled. Qt
        // owns and deletes posted events, hence the plain new.
        QCoreApplication::postEvent(focused, new QKeyEvent(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier));
        QCoreApplication::postEvent(focused, new QKeyEvent(QEvent::KeyRelease, Qt::Key_Right, Qt::NoModifier));
    }

    ASSERT_TRUE(QTest::qWaitFor([&] { return counter.paintsAtEachKey.size() == names.size(); }));
    // The filter notes a press before it is handled, so the sixth step needs a closing total. Six
    // keys give seven entries, such as 3, 4, 5, 6, 7, 8, 9, and each must exceed the one before
    // it.
    counter.paintsAtEachKey.push_back(counter.paints);
    for (std::size_t i = 1; i < counter.paintsAtEachKey.size(); ++i)
        EXPECT_GT(counter.paintsAtEachKey[i], counter.paintsAtEachKey[i - 1]) << "no repaint after step " << i;
    // Six steps from -1 end at index 5, so no press was dropped or merged with another.
    EXPECT_EQ(viewer.Picture1.Tag(), pictures + "/f.jpg");
    const QImage shown = Shown(viewer.Picture1);
    EXPECT_TRUE(Near(shown.pixelColor(10, 10), Colour(5)));
}

// A sort before the step's pixels are in sorts the picture the step named.
TEST_F(StepsTest, ASortRightAfterAStepSortsThePictureNamedOnShow)
{
    fs::create_directories(temp / "keep");
    MakePicture(pictures + "/a.png", 4000, 3000, Colour(0));
    MakePicture(pictures + "/b.png", 4000, 3000, Colour(1));
    MakePicture(pictures + "/c.png", 4000, 3000, Colour(2));
    SeedSettings({{"Text1", pictures}, {"Text2", "*.png"}, {"TextMoveName-0", "Keep"}, {"TextMove-0", temp / "keep"}});
    Form1& viewer = StartProgram();
    // Keeps b.png from being decoded ahead of its step, which would leave nothing pending at the
    // click.
    NoReadAhead off;
    PictureIndex = -1;
    Click(viewer.CommandSkip);
    Click(viewer.CommandSkip); // b.png, its pixels still to come
    // Without a load still pending, the click below would only repeat an ordinary sort.
    ASSERT_TRUE(toolkit::testing::LoadPending(viewer.Picture1));

    Click(viewer.Command1[0]);

    EXPECT_TRUE(messages.empty());
    // The copy must hold the bytes of b.png, the picture named, although its pixels never came;
    // a.png, the step before, must not have gone along.
    EXPECT_EQ(ReadFile(temp / "keep/b.png"), ReadFile(pictures + "/b.png"));
    EXPECT_FALSE(fs::exists(temp / "keep/a.png"));
    EXPECT_EQ(viewer.Picture1.Tag(), pictures + "/c.png");
    // The step after the sort still loads its own picture: c.png, in colour 2.
    const QImage shown = Shown(viewer.Picture1);
    EXPECT_TRUE(Near(shown.pixelColor(shown.width() / 2, shown.height() / 2), Colour(2)));
}
