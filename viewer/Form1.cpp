#include "viewer/Form1.h"

#include "app/State.h"
#include "files/Companions.h"
#include "files/FileMove.h"
#include "options/Form2.h"
#include "toolkit/Application.h"
#include "toolkit/Error.h"
#include "toolkit/MsgBox.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>
#include <vector>
#include <cmath>
#include <utility>

using toolkit::Forms;

static const double kPixelsPerHimetric = 26.46;
static const char* const kTitle = "Sorvane 2.1";
static const char* const kClosingLine = "Closing once the sorts under way have finished";

// Everything after the last "/": the name the copy keeps.
static std::string FileNameOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(slash + 1);
}

// A destination the user did not choose is never written: an empty folder
// would mean the root, a relative one wherever the program was started.
static void CheckDestination(const std::string& folder, const std::string& buttonName)
{
    if (folder.empty())
        throw toolkit::Error("No destination folder is set for " + buttonName);
    if (folder.front() != '/')
        throw toolkit::Error("The destination folder for " + buttonName + " must be a full path");
}

// The picture's full path, joined as it stands: a folder ending in "/" gives two.
static std::string EntryPath(const toolkit::FileListBox& list, const std::string& name)
{
    return list.Path() + "/" + name;
}

// Runs a step whose failure the user is told about.
template <class Step> static void Reported(Step step)
{
    try {
        step();
    } catch (const toolkit::Error& failure) {
        toolkit::MsgBox(failure.Description());
    }
}

Form1::Form1()
    : Form(kTitle, 12435, 6300),
      marks_(toolkit::PostToWindow, std::make_shared<run::FileSystemDisk>(kSettingsApp))
{
    Picture1.Place(*this, 120, 120, 4815, 3495);
    Text1.Place(*this, 5400, 2760, 1215, 495);
    Text1.SetText("Text1");
    Text1.SetVisible(false);
    Frame1.Place(*this, 120, 6000, 12255, 255);
    Frame1.SetCaption("Frame1");

    Command3.Place(Frame1, 0, 0, 1335, 255);
    Command3.SetCaption("Menu");
    Command2.Place(Frame1, 1440, 0, 1335, 255);
    Command2.SetCaption("Previous");
    CommandSkip.Place(Frame1, 2880, 0, 1455, 255);
    CommandSkip.SetCaption("Next");
    const double sortLefts[5] = {4440, 6000, 7560, 9120, 10680};
    for (int i = 0; i < 5; ++i) {
        Command1[i].Place(Frame1, sortLefts[i], 0, 1455, 255);
        Command1[i].SetCaption("Move");
        Command1[i].SetVisible(false);
        Command1[i].Click = [this, i] { Command1_Click(i); };
    }

    Command3.Click = [this] { Command3_Click(); };
    Command2.Click = [this] { Command2_Click(); };
    CommandSkip.Click = [this] { CommandSkip_Click(); };
    Text1.Change = [this] { Text1_Change(); };
    Picture1.Refined = [this] { Picture1_Refined(); };
    Picture1.DblClick = [this] { ToggleZoom(); };
    Picture1.Panned = [this] { Picture1_Panned(); };
    marks_.Answered = [this](const std::string& picture) {
        if (picture == Picture1.Tag())
            ShowWhereAmI();
    };

    CommandSkip.SetToolTipText("Next (Right arrow, Page Down)");
    Command2.SetToolTipText("Previous (Left arrow, Page Up)");
    SetKeyPreview(true);

    SetTabOrder({&Picture1, &Text1, &CommandSkip, &Command1[0], &Command1[1], &Command1[2], &Command1[3],
                 &Command1[4], &Command3, &Command2});
}

void Form1::Form_Resize() { DisplayPicture(); }

// Closing the viewer ends the program, whatever else is open, once every
// sort clicked has run: none is abandoned halfway.
bool Form1::Form_QueryUnload()
{
    if (sorts_.Pending() == 0)
        return true;
    EndWhenSortsAreDone();
    return false;
}

// Every way out comes here: the close box, Exit, and a request from outside.
void Form1::EndWhenSortsAreDone()
{
    closing_ = true;
    if (sorts_.Pending() == 0 && !takingIn_)
        Form_Unload();
    else
        Picture1.ShowOverlayLine(kClosingLine, 3600000);
}

void Form1::Form_Unload() { toolkit::End(); }

// The keys the viewer answers, as F1 shows them.
static const std::vector<std::string> kKeys = {
    "Right, Page Down, Space\tNext",
    "Left, Page Up, Shift+Space\tPrevious",
    "Home, End\tFirst, last",
    "U\tNext picture not sorted yet",
    "1 to 5\tSort into that destination",
    "Delete\tMove to the Trash",
    "Ctrl+Z, Backspace\tUndo the last sort or Trash",
    "Z, double-click\tZoom to 100 % at the pointer, and back",
    "F11, Escape\tFull screen, and back",
    "F1, ?\tThese keys",
};

// One key per destination and the arrows to step, through the same handlers
// as the clicks; Ctrl+Z or Backspace takes the last sort back. A key held
// down acts once; other keys with Ctrl, Alt or Meta are the desktop's. Space
// is taken here whatever has the focus, so that it never presses a button.
bool Form1::Form_KeyDown(const toolkit::KeyPress& key)
{
    using Key = toolkit::KeyPress::Key;
    if (!Picture1.PanelLines().empty()) {
        if (key.key == Key::Modifier)
            return false;
        Picture1.ClosePanel();
        return true;
    }
    const bool plain = !key.control && !key.alt && !key.meta;
    const bool controlOnly = key.control && !key.alt && !key.meta && !key.shift;
    if ((key.key == Key::Z && controlOnly) || (key.key == Key::Backspace && plain)) {
        if (!key.repeat)
            UndoLastSort();
        return true;
    }
    if (key.key == Key::Escape && plain && FullScreen()) {
        ToggleFullScreen();
        return true;
    }
    const bool steps = key.key == Key::Right || key.key == Key::Left || key.key == Key::PageDown
                       || key.key == Key::PageUp || key.key == Key::Space || key.key == Key::Home
                       || key.key == Key::End;
    // With Ctrl, Alt or Meta a step key does nothing: passed on, it would move the focus along the bar.
    if (!plain)
        return steps;
    std::function<void()> action;
    toolkit::CommandButton* button = nullptr;
    if (key.key == Key::Right || key.key == Key::PageDown || (key.key == Key::Space && !key.shift))
        button = &CommandSkip;
    else if (key.key == Key::Left || key.key == Key::PageUp || key.key == Key::Space)
        button = &Command2;
    else if (key.key == Key::Digit && key.digit >= 1 && key.digit <= 5 && Command1[key.digit - 1].Visible())
        button = &Command1[key.digit - 1];
    else if (key.key == Key::Home || key.key == Key::End)
        action = [this, last = key.key == Key::End] {
            ShowEntry(last ? Forms::Get<Form2>().File1.ListCount() - 1 : 0);
        };
    else if (key.key == Key::Z && !key.shift)
        action = [this] { ToggleZoom(); };
    else if (key.key == Key::U && !key.shift)
        action = [this] { ShowNextUnsorted(); };
    else if (key.key == Key::F1 || key.key == Key::Question)
        action = [this] { ShowKeys(); };
    else if (key.key == Key::F11 && !key.shift)
        action = [this] { ToggleFullScreen(); };
    else if (key.key == Key::Delete && !key.shift)
        action = [this] { RejectToTrash(); };
    if (button)
        action = button->Click;
    if (!action)
        return false;
    if (!key.repeat)
        action();
    return true;
}

void Form1::ShowEntry(int place)
{
    Reported([this, place] { Step(std::max(place, 0) - PictureIndex); });
}

// The marks' rule, on the marks' worker: the search never holds the window.
void Form1::ShowNextUnsorted()
{
    Form2& options = Forms::Get<Form2>();
    std::vector<std::string> after, folders;
    for (int place = std::max(PictureIndex + 1, 0); place < options.File1.ListCount(); ++place)
        after.push_back(EntryPath(options.File1, options.File1.List(place)));
    for (const auto& [row, folder] : Destinations())
        folders.push_back(folder);
    const std::string from = Picture1.Tag();
    marks_.FindUnsorted(after, folders, [this, after, from](int place) {
        if (Picture1.Tag() != from) // the user stepped on meanwhile
            return;
        if (place < 0) {
            Picture1.ShowOverlayLine("No picture left to sort");
            return;
        }
        ShowAgain(after[place], PictureIndex);
    });
}

void Form1::ShowKeys() { Picture1.ShowPanel(kKeys); }

// The zoom outlasts steps, so that a burst is compared at one spot.
void Form1::ToggleZoom()
{
    zoomed_ = !zoomed_;
    if (zoomed_)
        AimZoom();
    DisplayPicture();
}

// The picture's point under the pointer stays under it; with the pointer
// elsewhere, or nothing of the picture on show yet, its middle comes to the
// box's middle.
void Form1::AimZoom()
{
    zoomX_ = zoomY_ = 0.5;
    const std::optional<toolkit::PixelPoint> pointer = Picture1.Pointer();
    if (!pointer || shown_.path != Picture1.Tag() || shown_.width <= 0 || shown_.height <= 0)
        return;
    const double x = std::clamp((pointer->x - shown_.left) / shown_.scaleX, 0.0, shown_.width);
    const double y = std::clamp((pointer->y - shown_.top) / shown_.scaleY, 0.0, shown_.height);
    zoomX_ = (x + Picture1.ScaleWidthIn(toolkit::vbPixels) / 2 - pointer->x) / shown_.width;
    zoomY_ = (y + Picture1.ScaleHeightIn(toolkit::vbPixels) / 2 - pointer->y) / shown_.height;
}

void Form1::ToggleFullScreen()
{
    SetFullScreen(!FullScreen());
    DisplayPicture();
}

void Form1::Command3_Click() { Forms::Get<Form2>().Show(); }

void Form1::Command2_Click()
{
    Reported([this] { Step(-1); });
}

void Form1::CommandSkip_Click()
{
    Reported([this] { NewPicture(); });
}

void Form1::Text1_Change()
{
    Reported([this] { NewPicture(); });
}

void Form1::NewPicture() { Step(+1); }

// While the folder is read, a step into what is not read yet waits for more
// of the list, not the window: for its first batch, or, past the last entry so
// far, for the next. The end of the read lets every step go.
void Form1::Step(int by)
{
    Form2& options = Forms::Get<Form2>();
    const toolkit::FileListBox& list = options.File1;
    if (list.Reading() && (stepsWaiting_ != 0 || list.ListCount() == 0 || PictureIndex + by >= list.ListCount())) {
        stepsWaiting_ += by;
        return;
    }
    PictureIndex += by;
    if (options.File1.List(PictureIndex).empty()) {
        toolkit::MsgBox("Picture not found");
        return;
    }
    PicturePath = EntryPath(options.File1, options.File1.List(PictureIndex));
    DisplayPicture();
    // Steps queued behind this one wait for the screen to show it.
    Picture1.Refresh();
    // The looks start threads of their own: after the decode is asked for
    // and the picture, when in memory, is on the screen.
    LookWhereItIs(PicturePath);
}

static std::string WhatHappened(const files::SortRecord& sort, const files::SortResult& sorted)
{
    const std::string kinds = files::CompanionKinds(sort);
    const std::string name = FileNameOf(sort.source) + (kinds.empty() ? "" : " with " + kinds);
    if (sort.kind == files::SortRecord::Kind::Trash)
        return name + " moved to Trash";
    const bool renamed = FileNameOf(sort.target) != FileNameOf(sort.source);
    if (renamed && sorted.outcome == files::SortResult::Outcome::AlreadyThere)
        return sorted.sourceRemoved
                   ? name + " moved to " + sort.label + " (already there as " + FileNameOf(sort.target) + ")"
                   : name + " already in " + sort.label + " as " + FileNameOf(sort.target);
    if (renamed)
        return name + " kept as " + FileNameOf(sort.target) + " in " + sort.label;
    if (sorted.outcome == files::SortResult::Outcome::AlreadyThere && !sorted.sourceRemoved)
        return name + " already in " + sort.label;
    return name + (sorted.sourceRemoved ? " moved to " : " copied to ") + sort.label;
}

// The sort runs on the worker; the next picture comes up at once.
void Form1::Command1_Click(int index)
{
    Reported([this, index] {
        Form2& options = Forms::Get<Form2>();
        const std::string folder = options.TextMove[index].Text();
        CheckDestination(folder, Command1[index].Caption());
        run::QueuedSort job;
        job.sort.kind = options.Option7.Value() ? files::SortRecord::Kind::Move : files::SortRecord::Kind::Copy;
        job.sort.source = Picture1.Tag();
        job.sort.target = folder + "/" + FileNameOf(job.sort.source);
        job.sort.label = Command1[index].Caption();
        job.shown = Picture1.TagIdentity();
        job.companionsOfApp = kSettingsApp; // looked up on the worker
        job.placeBefore = PictureIndex;
        const bool nothingShown = job.sort.source.empty();
        sorts_.Add(std::move(job));
        // With nothing on show there is no step to make: the failure is told when it comes.
        if (!nothingShown)
            NewPicture();
    });
}

// Delete: the picture on show and its companions to the Trash, on the sort
// worker as a move is, whatever Copy or Move says; never deleted outright.
void Form1::RejectToTrash()
{
    Reported([this] {
        if (Picture1.Tag().empty())
            throw toolkit::Error("No picture is on show");
        run::QueuedSort job;
        job.sort.kind = files::SortRecord::Kind::Trash;
        job.sort.source = Picture1.Tag();
        job.sort.label = "Trash";
        job.shown = Picture1.TagIdentity();
        job.companionsOfApp = kSettingsApp;
        job.placeBefore = PictureIndex;
        sorts_.Add(std::move(job));
        NewPicture();
    });
}

int Form1::SortsUnderWay() const { return sorts_.Pending(); }

// One at a time, in click order: a message box about one lets events
// run, and a sort finishing meanwhile waits its turn; so does one that
// finishes while any other box is on show.
void Form1::TakeInFinishedSorts()
{
    if (takingIn_ || waitingForBox_)
        return;
    if (toolkit::MsgBoxOnScreen()) {
        waitingForBox_ = true;
        toolkit::AfterMsgBoxes([this, alive = std::weak_ptr<bool>(alive_)] {
            if (alive.expired())
                return;
            waitingForBox_ = false;
            TakeInFinishedSorts();
        });
        return;
    }
    takingIn_ = true;
    for (auto finished = sorts_.TakeFinished(); !finished.empty(); finished = sorts_.TakeFinished())
        for (run::QueuedSort& done : finished)
            Reported([this, &done] { SortFinished(done); });
    takingIn_ = false;
    if (closing_)
        EndWhenSortsAreDone();
}

// A sort that failed brings its picture back on show, as the file is now,
// at the place it had before the click, and says why; a name taken asks to
// keep both.
void Form1::SortFinished(run::QueuedSort& done)
{
    if (done.kind == run::QueuedSort::Kind::Undo) {
        UndoFinished(done.undone);
        return;
    }
    const files::GroupSortResult& sorted = done.sorted;
    if (!sorted.result.ok()) {
        if (!done.sort.source.empty())
            ShowAgain(done.sort.source, done.placeBefore);
        if (sorted.result.outcome == files::SortResult::Outcome::Taken && !done.keepBoth)
            AskToKeepBoth(done);
        else
            throw toolkit::Error(sorted.result.description);
        return;
    }
    KeepPlaceAfterMove(sorted.record);
    LookWhereItIs(done.sort.source);
    ShowWhereAmI();
    if (sorted.result.outcome == files::SortResult::Outcome::SourceKept)
        toolkit::MsgBox(sorted.result.description);
    Picture1.ShowOverlayLine(WhatHappened(sorted.record, sorted.result));
}

// A different file under the picture's name, or a companion's: asks before
// writing all of them under the first free "STEM (k).EXT", and on Yes steps
// on as a click does.
void Form1::AskToKeepBoth(const run::QueuedSort& done)
{
    const std::string folder = done.sort.target.substr(0, done.sort.target.rfind('/'));
    const std::string& other = done.freeName;
    if (other.empty())
        throw toolkit::Error(done.sorted.result.description);
    if (toolkit::MsgBox("A different " + FileNameOf(done.sorted.takenTarget) + " is already in " + folder
                            + ". Keep both, naming this one "
                            + files::MemberTargetName(done.sort.source, done.sorted.takenSource, other) + "?",
                        toolkit::vbYesNo)
        != toolkit::vbYes)
        return;
    run::QueuedSort again;
    again.sort = done.sort;
    again.sort.target = folder + "/" + other;
    again.companions = done.companions;
    again.shown = done.shown;
    again.keepBoth = true;
    again.placeBefore = PictureIndex;
    sorts_.Add(std::move(again));
    NewPicture();
}

// The files a move took out of the list's folder leave the list, without a
// read of the folder; the picture on show keeps its place, so the one that
// followed a moved one comes next and none is skipped.
void Form1::KeepPlaceAfterMove(const files::SortRecord& moved)
{
    toolkit::FileListBox& list = Forms::Get<Form2>().File1;
    auto takeOut = [&](const files::SortRecord& member) {
        const int place = member.sourceRemoved ? list.Find(member.source) : -1;
        if (place < 0)
            return;
        list.Forget(member.source); // the list follows a picture on show that it holds
        if (place < PictureIndex && list.Find(Picture1.Tag(), PictureIndex) < 0)
            --PictureIndex;
    };
    takeOut(moved);
    for (const files::SortRecord& companion : moved.companions)
        takeOut(companion);
}

// The undo runs on the sort worker, after the sorts clicked before it.
void Form1::UndoLastSort() { sorts_.AddUndo(); }

void Form1::UndoFinished(const files::UndoResult& undone)
{
    if (undone.outcome == files::UndoResult::Outcome::Empty) {
        Picture1.ShowOverlayLine("Nothing to undo");
        return;
    }
    if (undone.outcome != files::UndoResult::Outcome::Undone)
        throw toolkit::Error(undone.description);
    toolkit::FileListBox& list = Forms::Get<Form2>().File1;
    list.Add(undone.sort.source);
    for (const files::SortRecord& companion : undone.sort.companions)
        list.Add(companion.source);
    if (!undone.description.empty())
        toolkit::MsgBox(undone.description);
    ShowAgain(undone.sort.source, PictureIndex);
    Picture1.ShowOverlayLine("Undone: " + FileNameOf(undone.sort.source) + " back from " + undone.sort.label);
}

// The picture at its place in the list; where the list no longer holds it
// (it shows another folder now), the picture alone at placeElse.
void Form1::ShowAgain(const std::string& path, int placeElse)
{
    const int place = Forms::Get<Form2>().File1.Find(path);
    PictureIndex = place >= 0 ? place : placeElse;
    PicturePath = path;
    LookWhereItIs(path);
    DisplayPicture();
}

// The picture on show keeps its place in the list wherever the entries
// around it went, so that a step goes on from it.
void Form1::ListChanged()
{
    const toolkit::FileListBox& list = Forms::Get<Form2>().File1;
    const int place = list.Find(Picture1.Tag(), PictureIndex);
    if (place >= 0)
        PictureIndex = place;
    if (stepsWaiting_ != 0 && (!list.Reading() || (list.ListCount() > 0 && PictureIndex + stepsWaiting_ < list.ListCount()))) {
        const int by = std::exchange(stepsWaiting_, 0);
        Reported([this, by] { Step(by); });
    }
    ShowWhereAmI();
    ReadAheadAgain();
    ShowGivenWhenListed();
}

void Form1::OpenGiven(const std::string& folder, const std::string& picture)
{
    given_ = picture;
    Forms::Get<Form2>().Text1.SetText(folder);
    ShowGivenWhenListed();
}

// At its place in the list as soon as a batch of the folder holds it; a
// picture the pattern leaves out shows alone once the folder is read, and the
// next Next starts from the first entry.
void Form1::ShowGivenWhenListed()
{
    const toolkit::FileListBox& list = Forms::Get<Form2>().File1;
    if (given_.empty() || (list.Reading() && list.Find(given_) < 0))
        return;
    const std::string picture = std::exchange(given_, {});
    ShowAgain(picture, -1);
}

// Each step stands on its own: a step that fails is skipped and the next one runs.
void Form1::DisplayPicture()
{
    Picture1.ClearOverlayLine();
    const bool autoSize = Forms::Get<Form2>().Check45.Value() == 1;
    shownAutoSize_ = autoSize;
    PlaceBar();
    if (zoomed_)
        ZoomPass();
    else if (autoSize)
        AutoSizePass();
    else
        NormalPass();
    ShowWhereAmI();
    ReadAheadAround();
}

// The pixels of the picture named on show are in, or sharper ones: its pass
// again, in the mode that named it, since the check box counts only from the
// next pass.
void Form1::Picture1_Refined()
{
    if (zoomed_)
        ZoomPass();
    else if (shownAutoSize_)
        AutoSizePass();
    else
        NormalPass();
    // On the screen now, not after whatever the event loop holds next.
    Picture1.Refresh();
}

// Asks, off the window's thread, which destinations hold the picture; the
// title follows as each answers.
void Form1::LookWhereItIs(const std::string& path)
{
    if (path.empty())
        return;
    for (const auto& [row, folder] : Destinations())
        marks_.Look(path, folder);
}

// The rows a sort can go to: a button on show and a folder to go with it.
std::vector<std::pair<int, std::string>> Form1::Destinations()
{
    const Form2& options = Forms::Get<Form2>();
    std::vector<std::pair<int, std::string>> rows;
    for (int i = 0; i < 5; ++i)
        if (Command1[i].Visible() && !options.TextMove[i].Text().empty())
            rows.emplace_back(i, options.TextMove[i].Text());
    return rows;
}

// The destinations' names that are known to hold a file of that name and
// size, each with the companions that stand there beside it.
std::string Form1::SortedInto(const std::string& path)
{
    std::string names;
    for (const auto& [row, folder] : Destinations()) {
        const auto mark = marks_.Known(path, folder);
        if (!mark || !mark->there)
            continue;
        const std::string& kinds = mark->companionKinds;
        names += (names.empty() ? "" : ", ") + Command1[row].Caption() + (kinds.empty() ? "" : " (with " + kinds + ")");
    }
    return names;
}

// Which picture of how many is on show, and where it has already gone: its
// place in the list as it is now, or its name alone when the list no longer
// holds it. The list's highlight follows it.
void Form1::ShowWhereAmI()
{
    const std::string shown = Picture1.Tag();
    toolkit::FileListBox& list = Forms::Get<Form2>().File1;
    const int place = list.Find(shown, PictureIndex); // after a step, the entry at the viewer's place
    list.SetListIndex(place);
    if (shown.empty())
        return;
    std::string caption = std::string(kTitle) + " \u2014 " + FileNameOf(shown);
    // While the folder is read, the count is what is read so far.
    if (place >= 0)
        caption += " (" + std::to_string(place + 1) + " of " + std::to_string(list.ListCount()) +
                   (list.Reading() ? "\u2026)" : ")");
    const std::string sorted = SortedInto(shown);
    if (!sorted.empty())
        caption += " \u00b7 in " + sorted;
    SetCaption(caption);
}

// The entries a step may show next, decoded while the user looks at this one:
// the next two and the previous one, for the box and mode of the next pass
// (zoomed or stretched, the next and the previous only);
// first the one on show, so that a decode of it already under way goes on.
void Form1::ReadAheadAround()
{
    Form2& options = Forms::Get<Form2>();
    // A list still being read is no place to read around: what is read ahead
    // stays until it is in, and ListChanged asks again then.
    if (options.File1.Reading())
        return;
    std::vector<std::string> paths, neighbours;
    for (int by : {0, +1, +2, -1}) {
        const std::string name = options.File1.List(PictureIndex + by);
        if (name.empty())
            continue;
        paths.push_back(EntryPath(options.File1, name));
        // At 100 % only the neighbours: each holds every pixel of its picture;
        // stretched, each holds a screenful, and the next is in long before a look ends.
        if (by != +2)
            neighbours.push_back(paths.back());
    }
    if (zoomed_)
        toolkit::ReadAheadAtOwnSize(neighbours, Picture1);
    else if (options.Check45.Value() == 1)
        toolkit::ReadAheadToStretchOver(neighbours, Picture1);
    else
        toolkit::ReadAheadToShowIn(paths, Picture1);
}

void Form1::ReadAheadAgain()
{
    if (readAheadPosted_)
        return;
    readAheadPosted_ = true;
    Later([this] {
        readAheadPosted_ = false;
        if (Forms::Exists<Form2>()) // a closed Options window stays closed
            ReadAheadAround();
    });
}

// What is on show is what a sorting button copies, so a file that cannot be
// shown, or not yet, leaves the box empty but for a line that says so.
static void NoteLoadFailure(toolkit::PictureBox& box, const toolkit::Picture& loaded)
{
    if (loaded.Pending())
        box.Print("Loading " + FileNameOf("/" + box.Tag()) + "\u2026");
    else if (!loaded.LoadError().empty())
        box.Print("Cannot show " + FileNameOf("/" + box.Tag()) + ": " + loaded.LoadError());
}

// The bar on the side "Icon Location" names, and the box beside it, in both
// modes: they follow the window. Each step stands on its own: a refused size
// is skipped.
void Form1::PlaceBar()
{
    const Form2& options = Forms::Get<Form2>();
    Frame1.SetVisible(!FullScreen());
    if (FullScreen()) {
        Picture1.SetLeft(0);
        Picture1.SetTop(0);
        Picture1.SetWidth(Width());
        Picture1.SetHeight(Height());
        return;
    }
    const BarPlace place = options.Option1.Value()   ? BarPlace::Top
                : options.Option2.Value() ? BarPlace::Left
                : options.Option3.Value() ? BarPlace::Right
                                          : BarPlace::Bottom;
    const bool column = place == BarPlace::Left || place == BarPlace::Right;
    Frame1.SetLeft(place == BarPlace::Right ? Width() - 1685 : 120);
    Frame1.SetTop(place == BarPlace::Bottom ? Height() - 800 : 120);
    Frame1.SetWidth(column ? 1455 : 12255);
    Frame1.SetHeight(column ? 2880 : 255);
    // In a column every button keeps its slot, as in the row it keeps its gap.
    toolkit::CommandButton* const buttons[8] = {&Command3,    &Command2,    &CommandSkip, &Command1[0],
                                                &Command1[1], &Command1[2], &Command1[3], &Command1[4]};
    static const double rowLefts[8] = {0, 1440, 2880, 4440, 6000, 7560, 9120, 10680};
    for (int i = 0; i < 8; ++i) {
        buttons[i]->SetLeft(column ? 0 : rowLefts[i]);
        buttons[i]->SetTop(column ? 375 * i : 0);
    }
    Picture1.SetLeft(place == BarPlace::Left ? 1695 : 120);
    Picture1.SetTop(place == BarPlace::Top ? 495 : 120);
    Picture1.SetWidth(Width() - (column ? 1925 : 350));
    Picture1.SetHeight(Height() - (column ? 665 : place == BarPlace::Top ? 1040 : 1000));
}

void Form1::NormalPass()
{
    Picture1.SetTag(PicturePath);
    const toolkit::Picture loaded = toolkit::LoadPictureToShowIn(PicturePath, Picture1);
    Picture1.SetPicture(loaded);
    Picture1.SetDragToPan(false);
    NoteLoadFailure(Picture1, loaded);
    shown_ = loaded.Empty() ? Layout{}
                            : Layout{PicturePath, 0, 0, 1, 1, loaded.Width() / kPixelsPerHimetric,
                                     loaded.Height() / kPixelsPerHimetric};
}

// One picture pixel to one screen pixel, from a decode of the whole picture
// off the window's thread. Until it is in, the picture of the mode's pass
// stays when it is this one's, else the box says it is loading.
void Form1::ZoomPass()
{
    const bool sameOnShow = Picture1.Tag() == PicturePath && shown_.path == PicturePath;
    Picture1.SetTag(PicturePath);
    const toolkit::Picture loaded = toolkit::LoadPictureAtOwnSize(PicturePath, Picture1);
    if (loaded.Pending() && sameOnShow) {
        Picture1.Print("Loading " + FileNameOf("/" + PicturePath) + " at 100 %\u2026");
        return;
    }
    Picture1.SetAutoRedraw(false);
    Picture1.SetPicture(loaded);
    Picture1.SetDragToPan(true);
    NoteLoadFailure(Picture1, loaded);
    if (loaded.Empty()) {
        shown_ = {};
        return;
    }
    const double width = loaded.Width() / kPixelsPerHimetric, height = loaded.Height() / kPixelsPerHimetric;
    Picture1.SetPicturePlace({Picture1.ScaleWidthIn(toolkit::vbPixels) / 2 - zoomX_ * width,
                              Picture1.ScaleHeightIn(toolkit::vbPixels) / 2 - zoomY_ * height});
    const toolkit::PixelPoint place = Picture1.PicturePlace();
    shown_ = {PicturePath, place.x, place.y, 1, 1, width, height};
    Picture1_Panned(); // the spot as shown, where the edges held it back
}

// Follows the spot on show: where a side fits in the box whole, it keeps
// the share it had, for a larger picture after it.
void Form1::Picture1_Panned()
{
    if (!zoomed_ || shown_.path != Picture1.Tag() || shown_.width <= 0 || shown_.height <= 0)
        return;
    const toolkit::PixelPoint place = Picture1.PicturePlace();
    shown_.left = place.x;
    shown_.top = place.y;
    const double boxWidth = Picture1.ScaleWidthIn(toolkit::vbPixels);
    const double boxHeight = Picture1.ScaleHeightIn(toolkit::vbPixels);
    if (shown_.width > boxWidth)
        zoomX_ = (boxWidth / 2 - place.x) / shown_.width;
    if (shown_.height > boxHeight)
        zoomY_ = (boxHeight / 2 - place.y) / shown_.height;
}

void Form1::AutoSizePass()
{
    Picture1.SetTag(PicturePath);
    const toolkit::Picture loaded = toolkit::LoadPictureToStretchOver(PicturePath, Picture1);
    Picture1.SetPicture(loaded);
    Picture1.SetDragToPan(false);
    Picture1.SetScaleMode(toolkit::vbPixels);
    Picture1.SetAutoRedraw(true);
    const toolkit::Picture shown = Picture1.GetPicture();
    Picture1.ClearDrawing();
    if (!shown.Empty()) {
        // As large as fits, proportions kept, centred in whole pixels; the
        // rest of the box shows its background.
        const double ownWidth = shown.Width() / kPixelsPerHimetric, ownHeight = shown.Height() / kPixelsPerHimetric;
        const double boxWidth = Picture1.ScaleWidth(), boxHeight = Picture1.ScaleHeight();
        const double scale = std::min(boxWidth / ownWidth, boxHeight / ownHeight);
        const double width = std::round(ownWidth * scale), height = std::round(ownHeight * scale);
        const double left = std::floor((boxWidth - width) / 2), top = std::floor((boxHeight - height) / 2);
        Picture1.PaintPicture(shown, left, top, width, height, 0, 0, ownWidth, ownHeight);
        shown_ = {PicturePath, left, top, width / ownWidth, height / ownHeight, ownWidth, ownHeight};
    } else {
        shown_ = {};
    }
    Picture1.SetPicture(Picture1.Image());
    NoteLoadFailure(Picture1, loaded);
}
