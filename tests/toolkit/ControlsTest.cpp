// The layer's promises that the windows rely on.

#include "toolkit/Application.h"
#include "toolkit/Controls.h"
#include "toolkit/Form.h"
#include "toolkit/ListControls.h"
#include "tests/support/FuseMount.h"
#include "toolkit/Twips.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QTest>
#include <QWidget>
#include <gmock/gmock.h>


using ::testing::ElementsAre;

struct TwipsCase {
    double twips;
    int pixels;
};

void PrintTo(const TwipsCase& c, std::ostream* os) { *os << c.twips << " twips"; }

class TwipsTest : public ::testing::TestWithParam<TwipsCase> {};

// At 15 twips to the pixel the native width is rounded, while Width() must return the twips as
// given: 7 twips make a widget 0 pixels wide that still reads back as 7.
TEST_P(TwipsTest, TwipsBecomeWholePixelsAndReadBackAsSet)
{
    ASSERT_DOUBLE_EQ(toolkit::Screen::TwipsPerPixelX(), 15.0) << "the tests run at 96 dots per inch";
    EXPECT_EQ(toolkit::PixelsX(GetParam().twips), GetParam().pixels);

    QWidget window;
    toolkit::Frame frame(false);
    struct Holder : toolkit::Container {
        QWidget* w;
        QWidget* ContainerWidget() const override { return w; }
    } holder;
    // w has no initial value, so it is set before Place can ask for the container's widget.
    holder.w = &window;
    frame.Place(holder, 0, 0, 100, 100);
    ASSERT_TRUE(frame.SetWidth(GetParam().twips));
    EXPECT_EQ(toolkit::NativeWidget(frame)->width(), GetParam().pixels);
    EXPECT_DOUBLE_EQ(frame.Width(), GetParam().twips);
}

// 1270 / 15 is 84.67 and becomes 85. 7 and 8 lie on either side of half a pixel, and 22.5 is
// exactly 1.5 pixels, which becomes 2.
INSTANTIATE_TEST_SUITE_P(Values, TwipsTest,
                         ::testing::Values(TwipsCase{0, 0}, TwipsCase{15, 1}, TwipsCase{12435, 829},
                                           TwipsCase{1270, 85}, TwipsCase{7, 0}, TwipsCase{8, 1},
                                           TwipsCase{22.5, 2}));

// A form that records what its controls raise, so that tests can check both the events and their
// order.
class Probe : public toolkit::Form {
public:
    Probe() : Form("Probe", 3000, 2000)
    {
        Box.Place(*this, 0, 0, 1500, 300);
        Check.Place(*this, 0, 600, 1500, 300);
        // QTest clicks the middle of the widget, so the caption has to reach that far for the
        // click to count.
        Check.SetCaption("A switch with a caption to click");
        Box.Change = [this] {
            // Recorded before the nested SetText, so the outer text comes first in the list. The
            // nested call raises Change again with "final", which does not match and ends the
            // recursion.
            changes.push_back(Box.Text());
            if (Box.Text() == "redirect")
                Box.SetText("final"); // nested, as the folder list does to its field
        };
        Check.Click = [this] { clicks.push_back(Check.Value()); };
    }
    void Form_Load() override { ++loads; }

    toolkit::TextBox Box;
    toolkit::CheckBox Check;
    std::vector<std::string> changes;
    std::vector<int> clicks;
    int loads = 0;
};

// Forms are kept by the toolkit and not by the test, so each test unloads them to let the next one
// start from a first use. Events still queued run before then.
class LayerTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        toolkit::Forms::UnloadAll();
        QCoreApplication::processEvents();
    }
};

TEST_F(LayerTest, ATextBoxRaisesChangeForEveryNewTextAlsoFromCodeAndNestedButNeverForTheSame)
{
    Probe& probe = toolkit::Forms::Get<Probe>();

    probe.Box.SetText("a");
    // Setting the same text again must add nothing to the list.
    probe.Box.SetText("a");
    QTest::keyClicks(toolkit::NativeWidget(probe.Box), "b");
    probe.Box.SetText("redirect");

    EXPECT_THAT(probe.changes, ElementsAre("a", "ab", "redirect", "final"));
    EXPECT_EQ(probe.Box.Text(), "final");
}

TEST_F(LayerTest, ACheckBoxRaisesClickAfterItsStateChanged)
{
    Probe& probe = toolkit::Forms::Get<Probe>();
    probe.Show();

    QTest::mouseClick(toolkit::NativeWidget(probe.Check), Qt::LeftButton);
    probe.Check.SetValue(0);
    // The box is already at 0, so only the mouse click and the first SetValue are recorded.
    probe.Check.SetValue(0);

    EXPECT_THAT(probe.clicks, ElementsAre(1, 0));
}

TEST_F(LayerTest, ANegativeSizeIsRefusedAndTheSizeStays)
{
    Probe& probe = toolkit::Forms::Get<Probe>();
    EXPECT_FALSE(probe.Box.SetWidth(-15));
    // -1 twip would round to 0 pixels, so the sign has to be judged in twips, before rounding.
    EXPECT_FALSE(probe.Box.SetHeight(-1));
    EXPECT_DOUBLE_EQ(probe.Box.Width(), 1500);
    EXPECT_DOUBLE_EQ(probe.Box.Height(), 300);
    EXPECT_TRUE(probe.Box.SetTop(-300)); // a position may be negative
}

TEST_F(LayerTest, AFormIsCreatedHiddenOnFirstUseWithItsLoadRunOnce)
{
    // Exists must not build the form; the first Get does, and runs Form_Load.
    EXPECT_FALSE(toolkit::Forms::Exists<Probe>());
    Probe& probe = toolkit::Forms::Get<Probe>();
    EXPECT_FALSE(probe.Visible());
    EXPECT_EQ(probe.loads, 1);
    EXPECT_EQ(&toolkit::Forms::Get<Probe>(), &probe);
    EXPECT_EQ(probe.loads, 1);
    // 3000 twips at 15 to the pixel; the tolerance of 0 asks for an exact match.
    EXPECT_NEAR(toolkit::NativeWidget(probe)->width(), 200, 0);
}

TEST_F(LayerTest, TheCloseBoxUnloadsAFormAndTheNextUseBuildsItAfresh)
{
    Probe& first = toolkit::Forms::Get<Probe>();
    first.Show();
    first.Box.SetText("typed");

    toolkit::NativeWidget(first)->close();
    // The form must be gone from the list before any event is processed. first is not used after
    // the close.
    EXPECT_FALSE(toolkit::Forms::Exists<Probe>());
    QCoreApplication::processEvents();

    Probe& again = toolkit::Forms::Get<Probe>();
    // The new form is told by its state, not its address: the typed text is gone and Load has run
    // once for it.
    EXPECT_EQ(again.Box.Text(), "");
    EXPECT_EQ(again.loads, 1);
}

TEST(ClockTest, TwoReadingsNeverGiveTheSameText)
{
    // The two calls follow each other at once, so the text must differ even when the clock has
    // hardly moved.
    const std::string first = toolkit::NowText();
    EXPECT_NE(first, toolkit::NowText());
    EXPECT_EQ(first.substr(0, 2), "20");
}

// A mount whose server answers nothing (stopped, or a network gone) must not
// hold up the drive list, and with it the start of the program.
TEST(DriveListTest, AnUnresponsiveMountIsListedWithoutWaitingForIt)
{
    testsupport::ExfatMount disk;
    // Where the mount cannot be made the test is skipped with the reason, not failed.
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.error();
    }
    ASSERT_TRUE(disk.Stop()) << "the exFAT server was not found";

    // The names are copied out so that the list is destroyed before the server resumes, and the
    // checks can run afterwards.
    QStringList roots;
    {
        toolkit::DriveListBox drives;
        // The cast is unchecked: it relies on the drive list's native widget being a QComboBox.
        auto* box = static_cast<QComboBox*>(toolkit::NativeWidget(drives));
        for (int i = 0; i < box->count(); ++i)
            roots << box->itemText(i);
    }
    disk.Resume();

    EXPECT_FALSE(disk.rescued()) << "the drive list waited for the stopped mount";
    EXPECT_TRUE(roots.contains(QString::fromStdString(disk.path()))) << roots.join(", ").toStdString();
    // The stopped mount must not cost the list its other entries.
    EXPECT_TRUE(roots.contains("/"));
}
