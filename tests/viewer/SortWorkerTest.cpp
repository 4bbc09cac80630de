// A sorting click hands the copy or move to a worker and shows the next
// picture at once; its outcome comes to the window when the sort has run.
// A gate on the copy's flush holds a sort under way for as long as a test needs.

#include "tests/support/FormsFixture.h"

#include "app/State.h"
#include "files/FileCopySeam.h"
#include "options/Form2.h"
#include "toolkit/Form.h"
#include "toolkit/PictureBox.h"
#include "viewer/Form1.h"

#include <QApplication>
#include <QKeyEvent>
#include <QTest>
#include <QWidget>
#include <gmock/gmock.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <sys/mount.h>
#include <unistd.h>

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::ReadFile;
namespace fs = std::filesystem;
namespace filecopy = files::filecopy;

namespace {

// Every flush a copy makes waits here until the gate opens; a sort held at
// its flush has written nothing under its name yet. A gate left shut opens
// by itself after a while, so that a sort that blocks the window fails the
// test instead of hanging it.
class FlushGate {
public:
    FlushGate() { filecopy::ActiveSystemCalls().fsync = &Held; }
    ~FlushGate()
    {
        Open();
        filecopy::ActiveSystemCalls() = filecopy::RealSystemCalls();
        std::lock_guard lock(mutex);
        open = false;
        entered = 0;
    }
    void Open()
    {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    // Blocks until a copy waits at the gate.
    bool WaitEntered()
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [] { return entered > 0; });
    }

private:
    static int Held(int fd)
    {
        std::unique_lock lock(mutex);
        ++entered;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(10), [] { return open; });
        return ::fsync(fd);
    }
    static inline std::mutex mutex;
    static inline std::condition_variable changed;
    static inline bool open = false;
    static inline int entered = 0;
};

class SortWorkerTest : public FormsTest {
protected:
    // names in the pictures folder, row 0 "Keep" into keep/, the second on show.
    Form1& StartSorting(const std::vector<std::string>& names, const std::string& keep, bool move = false)
    {
        MakePictures(pictures, names);
        SeedSettings({{"Text1", pictures}, {"TextMoveName-0", "Keep"}, {"TextMove-0", keep}});
        Form1& viewer = StartProgram();
        if (move)
            Click(ShowOptions().Option7);
        PictureIndex = 0;
        Click(viewer.CommandSkip);
        return viewer;
    }
    std::string Picture(const std::string& name) const { return pictures + "/" + name; }
    std::string Kept(const std::string& name) const { return temp / ("keep/" + name); }
    std::vector<std::string> Listed()
    {
        std::vector<std::string> names;
        for (int i = 0; i < Options().File1.ListCount(); ++i)
            names.push_back(Options().File1.List(i));
        return names;
    }
    static void Backspace(Form1& viewer)
    {
        QWidget* target = toolkit::NativeWidget(viewer.Picture1);
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Backspace, Qt::NoModifier, 22, 0, 0, QString());
        QApplication::sendEvent(target, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_Backspace, Qt::NoModifier, 22, 0, 0, QString());
        QApplication::sendEvent(target, &release);
    }
};

TEST_F(SortWorkerTest, AClickShowsTheNextPictureAtOnceAndTheCopyCompletesLater)
{
    fs::create_directories(temp / "keep");
    Form1& viewer = StartSorting({"a.jpg", "b.jpg", "c.jpg"}, temp / "keep");
    const std::string original = ReadFile(Picture("b.jpg"));
    FlushGate gate;

    Click(viewer.Command1[0]);

    EXPECT_EQ(viewer.Picture1.Tag(), Picture("c.jpg"));
    ASSERT_TRUE(gate.WaitEntered()) << "the copy never reached its flush";
    EXPECT_FALSE(fs::exists(Kept("b.jpg"))) << "nothing stands under the name before the flush";
    EXPECT_EQ(viewer.SortsUnderWay(), 1);
    EXPECT_EQ(viewer.Picture1.OverlayLine(), "") << "nothing happened yet";

    gate.Open();
    WaitForSorts(viewer);

    EXPECT_EQ(ReadFile(Kept("b.jpg")), original);
    EXPECT_EQ(viewer.Picture1.OverlayLine(), "b.jpg copied to Keep");
    EXPECT_EQ(viewer.Picture1.Tag(), Picture("c.jpg"));
    EXPECT_THAT(messages, IsEmpty());
}

TEST_F(SortWorkerTest, TheTitlesMarkAppearsOnlyOnceTheSortHasRun)
{
    fs::create_directories(temp / "keep");
    Form1& viewer = StartSorting({"a.jpg", "b.jpg", "c.jpg"}, temp / "keep");
    FlushGate gate;
    Click(viewer.Command1[0]);
    ASSERT_TRUE(gate.WaitEntered());

    Click(viewer.Command2); // back to b.jpg, its copy still under way
    EXPECT_EQ(viewer.Caption(), "Sorvane 2.1 \u2014 b.jpg (2 of 3)");

    gate.Open();
    WaitForSorts(viewer);
    EXPECT_EQ(viewer.Caption(), "Sorvane 2.1 \u2014 b.jpg (2 of 3) \u00b7 in Keep");
}

// Each failure in turn names its picture and brings it back on show.
TEST_F(SortWorkerTest, SeveralClicksInARowRunAndReportInClickOrder)
{
    Form1& viewer = StartSorting({"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg"}, temp / "nowhere");
    std::vector<std::string> shownAtMessage;
    toolkit::testing::SetMsgBoxHook([&](const std::string& prompt, int) {
        messages.push_back(prompt);
        shownAtMessage.push_back(viewer.Picture1.Tag());
        return toolkit::vbOK;
    });

    for (int i = 0; i < 3; ++i)
        Click(viewer.Command1[0]);
    WaitForSorts(viewer);

    const std::string nowhere = temp / "nowhere";
    EXPECT_THAT(messages, ElementsAre("Cannot copy to " + nowhere + "/b.jpg: no such folder",
                                      "Cannot copy to " + nowhere + "/c.jpg: no such folder",
                                      "Cannot copy to " + nowhere + "/d.jpg: no such folder"));
    EXPECT_THAT(shownAtMessage, ElementsAre(Picture("b.jpg"), Picture("c.jpg"), Picture("d.jpg")));
    EXPECT_EQ(viewer.Picture1.Tag(), Picture("d.jpg"));
    EXPECT_EQ(PictureIndex, 3);
}

TEST_F(SortWorkerTest, MovesInARowKeepThePictureOnShowAtItsPlace)
{
    fs::create_directories(temp / "keep");
    Form1& viewer = StartSorting({"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg"}, temp / "keep", true);

    for (int i = 0; i < 3; ++i)
        Click(viewer.Command1[0]); // b, c and d
    EXPECT_EQ(viewer.Picture1.Tag(), Picture("e.jpg"));
    WaitForSorts(viewer);

    EXPECT_THAT(messages, IsEmpty());
    EXPECT_THAT(Listed(), ElementsAre("a.jpg", "e.jpg"));
    EXPECT_EQ(viewer.Picture1.Tag(), Picture("e.jpg"));
    EXPECT_EQ(PictureIndex, 1);
    EXPECT_EQ(viewer.Caption(), "Sorvane 2.1 \u2014 e.jpg (2 of 2)");
    for (const char* name : {"b.jpg", "c.jpg", "d.jpg"})
        EXPECT_TRUE(fs::exists(Kept(name))) << name;

    Click(viewer.Command2);
    EXPECT_EQ(viewer.Picture1.Tag(), Picture("a.jpg")) << "the entry before it, none skipped";
}

TEST_F(SortWorkerTest, ASortIntoAFullFolderSaysSoAndBringsItsPictureBack)
{
    const std::string into = temp / "card";
    fs::create_directories(into);
    if (mount("tmpfs", into.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "mounting a tmpfs is not allowed here: " << std::strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{into};
    {
        std::ofstream filler(into + "/filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), block.size()) && filler.flush())
            ;
    }
    Form1& viewer = StartSorting({"a.jpg", "b.jpg", "c.jpg"}, into);
    const std::string original = ReadFile(Picture("b.jpg"));

    Click(viewer.Command1[0]);
    EXPECT_EQ(viewer.Picture1.Tag(), Picture("c.jpg"));
    WaitForSorts(viewer);

    EXPECT_THAT(messages, ElementsAre("Cannot copy to " + into + "/b.jpg: disk full"));
    EXPECT_EQ(viewer.Picture1.Tag(), Picture("b.jpg"));
    EXPECT_EQ(PictureIndex, 1);
    EXPECT_FALSE(fs::exists(into + "/b.jpg"));
    EXPECT_EQ(ReadFile(Picture("b.jpg")), original);
}

TEST_F(SortWorkerTest, UndoRightAfterAClickTakesThatSortBack)
{
    fs::create_directories(temp / "keep");
    Form1& viewer = StartSorting({"a.jpg", "b.jpg", "c.jpg", "d.jpg"}, temp / "keep", true);
    const std::string original = ReadFile(Picture("b.jpg"));
    FlushGate gate;
    Click(viewer.Command1[0]);
    ASSERT_TRUE(gate.WaitEntered());
    // The undo waits for the move; the gate opens while it waits.
    std::thread opener([&] { gate.Open(); });

    Backspace(viewer);
    opener.join();
    WaitForSorts(viewer);

    EXPECT_THAT(messages, IsEmpty());
    EXPECT_EQ(viewer.Picture1.OverlayLine(), "Undone: b.jpg back from Keep");
    EXPECT_EQ(ReadFile(Picture("b.jpg")), original);
    EXPECT_FALSE(fs::exists(Kept("b.jpg")));
    EXPECT_THAT(Listed(), ElementsAre("a.jpg", "b.jpg", "c.jpg", "d.jpg"));
    EXPECT_EQ(viewer.Picture1.Tag(), Picture("b.jpg"));
    EXPECT_EQ(PictureIndex, 1);
}


enum class WayOut { CloseBox, ExitYes };

struct WayOutCase {
    const char* name;
    WayOut way;
};

void PrintTo(const WayOutCase& c, std::ostream* os) { *os << c.name; }

class WayOutTest : public SortWorkerTest, public ::testing::WithParamInterface<WayOutCase> {};

// The close box, and Exit answered Yes, end the program once the sort under
// way has run, and say so meanwhile; none is abandoned halfway.
TEST_P(WayOutTest, EndsOnceTheSortUnderWayHasRunAndSaysSo)
{
    fs::create_directories(temp / "keep");
    Form1& viewer = StartSorting({"a.jpg", "b.jpg", "c.jpg"}, temp / "keep");
    const std::string original = ReadFile(Picture("b.jpg"));
    FlushGate gate;
    Click(viewer.Command1[0]);
    ASSERT_TRUE(gate.WaitEntered());
    answer = toolkit::vbYes;

    if (GetParam().way == WayOut::CloseBox) {
        toolkit::NativeWidget(viewer)->close();
    } else {
        Click(ShowOptions().Command5);
        EXPECT_THAT(messages, ElementsAre("Are you sure you want to Exit the Program?"));
    }

    EXPECT_EQ(ended, 0) << "the program ended with a sort under way";
    EXPECT_TRUE(viewer.Visible());
    EXPECT_EQ(viewer.Picture1.OverlayLine(), "Closing once the sorts under way have finished");
    gate.Open();
    EXPECT_TRUE(QTest::qWaitFor([&] { return ended == 1; }, 20000));
    EXPECT_EQ(ReadFile(Kept("b.jpg")), original);
    EXPECT_EQ(viewer.SortsUnderWay(), 0);
}

INSTANTIATE_TEST_SUITE_P(Ways, WayOutTest,
                         ::testing::Values(WayOutCase{"CloseBox", WayOut::CloseBox},
                                           WayOutCase{"ExitAnsweredYes", WayOut::ExitYes}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SortWorkerTest, ASortThatFailsWhileClosingIsToldBeforeTheEnd)
{
    Form1& viewer = StartSorting({"a.jpg", "b.jpg", "c.jpg"}, temp / "missing");
    FlushGate gate; // nothing is flushed: the folder is missing
    Click(viewer.Command1[0]);

    toolkit::NativeWidget(viewer)->close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return ended == 1; }, 20000));

    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("Cannot copy to"), std::string::npos) << messages[0];
}

// The failed picture comes back at the place it had before its click, even
// when the list shows another folder by then: the next Next skips nothing.
TEST_F(SortWorkerTest, ASortThatFailsAfterTheFolderChangedGoesBackToThePlaceBeforeItsClick)
{
    fs::create_directories(temp / "keep");
    Form1& viewer = StartSorting({"a.jpg", "b.jpg", "c.jpg", "d.jpg"}, temp / "keep");
    const std::string other = temp / "other";
    fs::create_directories(other);
    MakePictures(other, {"x1.jpg", "x2.jpg", "x3.jpg", "x4.jpg", "x5.jpg"});
    Retype(Options().TextMove[1], temp / "missing");
    Retype(Options().TextMoveName[1], "Gone");
    FlushGate gate;
    Click(viewer.Command1[0]); // b.jpg, held at its flush; c.jpg on show
    ASSERT_TRUE(gate.WaitEntered());
    Click(viewer.Command1[1]); // c.jpg into a folder that is missing; d.jpg on show
    ASSERT_EQ(PictureIndex, 3);

    Retype(Options().Text1, other);
    gate.Open();
    WaitForSorts(viewer);

    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(PictureIndex, 2) << "the place before the failed click";
    EXPECT_EQ(viewer.Picture1.Tag(), Picture("c.jpg"));
    EXPECT_EQ(viewer.Caption(), "Sorvane 2.1 \u2014 c.jpg");
    Click(viewer.CommandSkip);
    EXPECT_EQ(viewer.Picture1.Tag(), other + "/x4.jpg");
}

// Sorting the last picture steps past the end: while that box is on show,
// the failed sort's message waits for it instead of coming up inside it.
TEST_F(SortWorkerTest, ASortFinishingWhileABoxIsOnShowWaitsForItsAnswer)
{
    Form1& viewer = StartSorting({"a.jpg", "b.jpg"}, temp / "missing");
    int open = 0, mostOpen = 0;
    toolkit::testing::SetMsgBoxHook([&](const std::string& prompt, int) {
        mostOpen = std::max(mostOpen, ++open);
        messages.push_back(prompt);
        if (prompt == "Picture not found") // the user reads it while the sort fails
            QTest::qWaitFor([&] { return messages.size() > 1; }, 500);
        --open;
        return toolkit::vbOK;
    });

    Click(viewer.Command1[0]);
    WaitForSorts(viewer);

    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "Picture not found");
    EXPECT_NE(messages[1].find("Cannot copy to"), std::string::npos) << messages[1];
    EXPECT_EQ(mostOpen, 1) << "two message boxes on show at once";
    EXPECT_EQ(viewer.Picture1.Tag(), Picture("b.jpg"));
}

enum class Then { Moved, Undone, Failed };

struct HighlightCase {
    const char* name;
    Then then;
    const char* shown;
};

void PrintTo(const HighlightCase& c, std::ostream* os) { *os << c.name; }

class HighlightTest : public SortWorkerTest, public ::testing::WithParamInterface<HighlightCase> {};

// The Options window's list highlights the picture on show after whatever
// changed the list or the picture.
TEST_P(HighlightTest, TheListHighlightsThePictureOnShow)
{
    const HighlightCase& c = GetParam();
    const std::string keep = c.then == Then::Failed ? temp / "missing" : temp / "keep";
    if (c.then != Then::Failed)
        fs::create_directories(keep);
    Form1& viewer = StartSorting({"a.jpg", "b.jpg", "c.jpg", "d.jpg"}, keep, /*move=*/true);
    Click(viewer.Command1[0]);
    WaitForSorts(viewer);
    if (c.then == Then::Undone) {
        Backspace(viewer);
        WaitForSorts(viewer);
    }

    EXPECT_EQ(viewer.Picture1.Tag(), Picture(c.shown));
    const toolkit::FileListBox& list = Options().File1;
    ASSERT_GE(list.ListIndex(), 0) << "nothing highlighted";
    EXPECT_EQ(list.List(list.ListIndex()), c.shown);
}

INSTANTIATE_TEST_SUITE_P(Changes, HighlightTest,
                         ::testing::Values(HighlightCase{"Moved", Then::Moved, "c.jpg"},
                                           HighlightCase{"Undone", Then::Undone, "b.jpg"},
                                           HighlightCase{"Failed", Then::Failed, "b.jpg"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
