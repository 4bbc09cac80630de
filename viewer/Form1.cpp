#include "viewer/Form1.h"

#include "app/State.h"
#include "files/Companions.h"
#include "files/FileMove.h"
#include "files/SameFile.h"
#include "options/Form2.h"
#include "toolkit/Application.h"
#include "toolkit/Error.h"
#include "toolkit/MsgBox.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>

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

Form1::Form1() : Form(kTitle, 12435, 6300)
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
    closing_ = true;
    Picture1.ShowOverlayLine(kClosingLine, 3600000);
    return false;
}

void Form1::Form_Unload() { toolkit::End(); }

// One key per destination and the arrows to step, through the same handlers
// as the clicks; Ctrl+Z or Backspace takes the last sort back. A key held
// down acts once; other keys with Ctrl, Alt or Meta are the desktop's.
bool Form1::Form_KeyDown(const toolkit::KeyPress& key)
{
    using Key = toolkit::KeyPress::Key;
    const bool plain = !key.control && !key.alt && !key.meta;
    const bool controlOnly = key.control && !key.alt && !key.meta && !key.shift;
    if ((key.key == Key::Z && controlOnly) || (key.key == Key::Backspace && plain)) {
        if (!key.repeat)
            UndoLastSort();
        return true;
    }
    if (!plain)
        return false;
    toolkit::CommandButton* button = nullptr;
    if (key.key == Key::Right || key.key == Key::PageDown)
        button = &CommandSkip;
    else if (key.key == Key::Left || key.key == Key::PageUp)
        button = &Command2;
    else if (key.key == Key::Digit && key.digit >= 1 && key.digit <= 5 && Command1[key.digit - 1].Visible())
        button = &Command1[key.digit - 1];
    if (!button)
        return false;
    if (!key.repeat)
        button->Click();
    return true;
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

void Form1::Step(int by)
{
    PictureIndex += by;
    Form2& options = Forms::Get<Form2>();
    if (options.File1.List(PictureIndex).empty()) {
        toolkit::MsgBox("Picture not found");
        return;
    }
    PicturePath = EntryPath(options.File1, options.File1.List(PictureIndex));
    options.File1.SetListIndex(PictureIndex);
    DisplayPicture();
    // Steps queued behind this one wait for the screen to show it.
    Picture1.Refresh();
}

// The files that travel with the picture, unless the settings say they stay.
static std::vector<std::string> CompanionsToTake(const std::string& picture)
{
    return files::CompanionsTravel(kSettingsApp) ? files::CompanionsOf(picture) : std::vector<std::string>();
}

static std::string WhatHappened(const files::SortRecord& sort, const files::SortResult& sorted)
{
    const std::string kinds = files::CompanionKinds(sort);
    const std::string name = FileNameOf(sort.source) + (kinds.empty() ? "" : " with " + kinds);
    if (FileNameOf(sort.target) != FileNameOf(sort.source))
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
        files::QueuedSort job;
        job.sort.kind = options.Option7.Value() ? files::SortRecord::Kind::Move : files::SortRecord::Kind::Copy;
        job.sort.source = Picture1.Tag();
        job.sort.target = folder + "/" + FileNameOf(job.sort.source);
        job.sort.label = Command1[index].Caption();
        job.shown = Picture1.TagIdentity();
        job.companionsOfApp = kSettingsApp; // looked up on the worker
        const bool nothingShown = job.sort.source.empty();
        sorts_.Add(std::move(job));
        // With nothing on show there is no step to make: the failure is told at once.
        if (nothingShown)
            WaitForSorts();
        else
            NewPicture();
    });
}

int Form1::SortsUnderWay() const { return sorts_.Pending(); }

// One at a time, in click order: a message box about one sort lets events
// run, and a sort finishing meanwhile waits its turn.
void Form1::TakeInFinishedSorts()
{
    if (takingIn_)
        return;
    takingIn_ = true;
    for (auto finished = sorts_.TakeFinished(); !finished.empty(); finished = sorts_.TakeFinished())
        for (files::QueuedSort& done : finished)
            Reported([this, &done] { SortFinished(done); });
    takingIn_ = false;
    if (!closing_)
        return;
    if (sorts_.Pending() == 0)
        Form_Unload();
    else
        Picture1.ShowOverlayLine(kClosingLine, 3600000);
}

// A sort that failed brings its picture back on show, as the file is now,
// and says why; a name taken asks to keep both.
void Form1::SortFinished(files::QueuedSort& done)
{
    const files::GroupSortResult& sorted = done.sorted;
    if (!sorted.result.ok()) {
        if (!done.sort.source.empty())
            ShowAgain(done.sort.source);
        if (sorted.result.outcome == files::SortResult::Outcome::Taken && !done.keepBoth)
            AskToKeepBoth(done);
        else
            throw toolkit::Error(sorted.result.description);
        return;
    }
    journal_.Record(sorted.record);
    if (sorted.result.sourceRemoved)
        KeepPlaceAfterMove();
    ShowWhereAmI();
    if (sorted.result.outcome == files::SortResult::Outcome::SourceKept)
        toolkit::MsgBox(sorted.result.description);
    Picture1.ShowOverlayLine(WhatHappened(sorted.record, sorted.result));
}

// A different file under the picture's name, or a companion's: asks before
// writing all of them under the first free "STEM (k).EXT", and on Yes steps
// on as a click does.
void Form1::AskToKeepBoth(const files::QueuedSort& done)
{
    const std::string folder = done.sort.target.substr(0, done.sort.target.rfind('/'));
    const std::string other = files::FreeGroupName(folder, done.sort.source, done.companions);
    if (other.empty())
        throw toolkit::Error(done.sorted.result.description);
    if (toolkit::MsgBox("A different " + FileNameOf(done.sorted.takenTarget) + " is already in " + folder
                            + ". Keep both, naming this one "
                            + files::MemberTargetName(done.sort.source, done.sorted.takenSource, other) + "?",
                        toolkit::vbYesNo)
        != toolkit::vbYes)
        return;
    files::QueuedSort again;
    again.sort = done.sort;
    again.sort.target = folder + "/" + other;
    again.companions = done.companions;
    again.shown = done.shown;
    again.keepBoth = true;
    sorts_.Add(std::move(again));
    NewPicture();
}

// A picture moved out of the list: the list is read again and the picture on
// show keeps its place, so the one that followed a moved one comes next and
// none is skipped. Other moves may have run meanwhile: the place counts the
// entries before it that are still listed.
void Form1::KeepPlaceAfterMove()
{
    toolkit::FileListBox& list = Forms::Get<Form2>().File1;
    std::vector<std::string> before;
    for (int i = 0; i < std::min(PictureIndex, list.ListCount()); ++i)
        before.push_back(list.List(i));
    const int pastTheEnd = std::max(0, PictureIndex - list.ListCount());
    list.SetPath(list.Path());
    if (PictureIndex < 0)
        return;
    std::set<std::string> listed;
    int place = -1;
    for (int i = 0; i < list.ListCount(); ++i) {
        listed.insert(list.List(i));
        if (place < 0 && EntryPath(list, list.List(i)) == PicturePath)
            place = i;
    }
    if (place < 0)
        place = int(std::count_if(before.begin(), before.end(), [&](const std::string& name) {
                    return listed.count(name) > 0;
                })) + pastTheEnd;
    PictureIndex = place;
    if (PictureIndex < list.ListCount())
        list.SetListIndex(PictureIndex);
}

// Every sort clicked so far has run and been taken in, and so have any it led to.
void Form1::WaitForSorts()
{
    while (sorts_.Pending() > 0 && !takingIn_) {
        sorts_.Wait();
        TakeInFinishedSorts();
    }
}

// The sort to take back may still be running: its outcome comes first.
void Form1::UndoLastSort()
{
    WaitForSorts();
    Reported([this] {
        const files::UndoResult undone = journal_.UndoLast();
        if (undone.outcome == files::UndoResult::Outcome::Empty) {
            Picture1.ShowOverlayLine("Nothing to undo");
            return;
        }
        if (undone.outcome != files::UndoResult::Outcome::Undone)
            throw toolkit::Error(undone.description);
        if (!undone.description.empty())
            toolkit::MsgBox(undone.description);
        ShowAgain(undone.sort.source);
        Picture1.ShowOverlayLine("Undone: " + FileNameOf(undone.sort.source) + " back from " + undone.sort.label);
    });
}

// The picture at its place in the list; where the list shows another folder
// now, the picture alone, and the list's position stays.
void Form1::ShowAgain(const std::string& path)
{
    toolkit::FileListBox& list = Forms::Get<Form2>().File1;
    list.SetPath(list.Path());
    for (int i = 0; i < list.ListCount(); ++i) {
        if (EntryPath(list, list.List(i)) == path) {
            PictureIndex = i;
            break;
        }
    }
    PicturePath = path;
    DisplayPicture();
}

// Each step stands on its own: a step that fails is skipped and the next one runs.
void Form1::DisplayPicture()
{
    Picture1.ClearOverlayLine();
    const bool autoSize = Forms::Get<Form2>().Check45.Value() == 1;
    shownAutoSize_ = autoSize;
    PlaceBar();
    if (autoSize)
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
    if (shownAutoSize_)
        AutoSizePass();
    else
        NormalPass();
}

// The destinations' names that already hold a file of that name and size,
// each with the companions that stand there beside it.
std::string Form1::SortedInto(const std::string& path)
{
    Form2& options = Forms::Get<Form2>();
    // Looked up only once a destination holds the picture: it reads the
    // picture's whole folder, and most steps land on pictures not yet sorted.
    std::optional<std::vector<std::string>> companions;
    std::string names;
    for (int i = 0; i < 5; ++i) {
        const std::string folder = options.TextMove[i].Text();
        if (!Command1[i].Visible() || folder.empty() || !files::SameFileStandsIn(path, folder))
            continue;
        if (!companions)
            companions = CompanionsToTake(path);
        files::SortRecord there;
        for (const std::string& companion : *companions)
            if (files::SameFileStandsIn(companion, folder))
                there.companions.push_back({.source = companion});
        const std::string kinds = files::CompanionKinds(there);
        names += (names.empty() ? "" : ", ") + Command1[i].Caption() + (kinds.empty() ? "" : " (with " + kinds + ")");
    }
    return names;
}

// Which picture of how many is on show, and where it has already gone.
void Form1::ShowWhereAmI()
{
    if (PicturePath.empty())
        return;
    std::string caption = std::string(kTitle) + " \u2014 " + FileNameOf(PicturePath) + " (" +
                          std::to_string(PictureIndex + 1) + " of " +
                          std::to_string(Forms::Get<Form2>().File1.ListCount()) + ")";
    const std::string sorted = SortedInto(PicturePath);
    if (!sorted.empty())
        caption += " \u00b7 in " + sorted;
    SetCaption(caption);
}

// The entries a step may show next, decoded while the user looks at this one:
// the next two and the previous one, for the box and mode of the next pass;
// first the one on show, so that a decode of it already under way goes on.
void Form1::ReadAheadAround()
{
    Form2& options = Forms::Get<Form2>();
    std::vector<std::string> paths;
    for (int by : {0, +1, +2, -1}) {
        const std::string name = options.File1.List(PictureIndex + by);
        if (!name.empty())
            paths.push_back(EntryPath(options.File1, name));
    }
    if (options.Check45.Value() == 1)
        toolkit::ReadAheadToStretchOver(paths, Picture1);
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
    NoteLoadFailure(Picture1, loaded);
}

void Form1::AutoSizePass()
{
    Picture1.SetTag(PicturePath);
    const toolkit::Picture loaded = toolkit::LoadPictureToStretchOver(PicturePath, Picture1);
    Picture1.SetPicture(loaded);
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
        Picture1.PaintPicture(shown, std::floor((boxWidth - width) / 2), std::floor((boxHeight - height) / 2), width,
                              height, 0, 0, ownWidth, ownHeight);
    }
    Picture1.SetPicture(Picture1.Image());
    NoteLoadFailure(Picture1, loaded);
}
