#include "viewer/Form1.h"

#include "app/State.h"
#include "files/Companions.h"
#include "files/FileMove.h"
#include "options/Form2.h"
#include "toolkit/Application.h"
#include "toolkit/Error.h"
#include "toolkit/MsgBox.h"

using toolkit::Forms;

static const double kPixelsPerHimetric = 26.46;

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

Form1::Form1() : Form("Sorvane 2.1", 12435, 6300)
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

    CommandSkip.SetToolTipText("Next (Right arrow, Page Down)");
    Command2.SetToolTipText("Previous (Left arrow, Page Up)");
    SetKeyPreview(true);

    SetTabOrder({&Picture1, &Text1, &CommandSkip, &Command1[0], &Command1[1], &Command1[2], &Command1[3],
                 &Command1[4], &Command3, &Command2});
}

void Form1::Form_Resize() { DisplayPicture(); }

// Closing the viewer ends the program, whatever else is open.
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
    PictureIndex = ToIndex(PictureIndex + by);
    Form2& options = Forms::Get<Form2>();
    if (options.File1.List(PictureIndex).empty()) {
        toolkit::MsgBox("Picture not found");
        return;
    }
    PicturePath = EntryPath(options.File1, options.File1.List(PictureIndex));
    DisplayPicture();
}

// The files that travel with the picture, unless the settings say they stay.
static std::vector<std::string> CompanionsToTake(const std::string& picture)
{
    return files::CompanionsTravel("Ostrelle") ? files::CompanionsOf(picture) : std::vector<std::string>();
}

// A different file under the picture's name, or a companion's: asks before
// writing all of them under the first free "STEM (k).EXT". False when the
// answer is No.
static bool KeepBoth(files::SortRecord& sort, files::GroupSortResult& sorted, const std::string& folder,
                     const std::vector<std::string>& companions, const files::FileIdentity* shown)
{
    const std::string name = FileNameOf(sorted.takenTarget);
    std::string other = files::FreeGroupName(folder, sort.source, companions);
    if (other.empty())
        throw toolkit::Error(sorted.result.description);
    if (toolkit::MsgBox("A different " + name + " is already in " + folder + ". Keep both, naming this one "
                            + files::MemberTargetName(sort.source, sorted.takenSource, other) + "?",
                        toolkit::vbYesNo)
        != toolkit::vbYes)
        return false;
    // Another program may take that name meanwhile: then the next free one.
    for (int attempt = 0; attempt < 3 && !other.empty(); ++attempt) {
        sort.target = folder + "/" + other;
        sorted = files::SortGroup(sort, companions, shown);
        if (sorted.result.outcome != files::SortResult::Outcome::Taken)
            break;
        other = files::FreeGroupName(folder, sort.source, companions);
    }
    return true;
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

void Form1::Command1_Click(int index)
{
    Reported([this, index] {
        Form2& options = Forms::Get<Form2>();
        const std::string folder = options.TextMove[index].Text();
        CheckDestination(folder, Command1[index].Caption());
        files::SortRecord sort;
        sort.kind = options.Option7.Value() ? files::SortRecord::Kind::Move : files::SortRecord::Kind::Copy;
        sort.source = Picture1.Tag();
        sort.target = folder + "/" + FileNameOf(sort.source);
        sort.label = Command1[index].Caption();
        const auto shown = Picture1.TagIdentity();
        const files::FileIdentity* identity = shown ? &*shown : nullptr;
        const std::vector<std::string> companions = CompanionsToTake(sort.source);
        files::GroupSortResult sorted = files::SortGroup(sort, companions, identity);
        if (sorted.result.outcome == files::SortResult::Outcome::Taken
            && !KeepBoth(sort, sorted, folder, companions, identity))
            return;
        // Another file under the shown name: show what is there now, sort nothing.
        if (sorted.result.outcome == files::SortResult::Outcome::Changed)
            DisplayPicture();
        if (!sorted.result.ok())
            throw toolkit::Error(sorted.result.description);
        journal_.Record(sorted.record);
        if (sorted.result.outcome == files::SortResult::Outcome::SourceKept)
            toolkit::MsgBox(sorted.result.description);
        StepOnAfterSort(sorted.result.sourceRemoved);
        Picture1.ShowOverlayLine(WhatHappened(sorted.record, sorted.result));
    });
}

// A picture moved out of the list leaves the one that followed it at its
// position: that one comes next, so none is skipped.
void Form1::StepOnAfterSort(bool leftTheList)
{
    toolkit::FileListBox& list = Forms::Get<Form2>().File1;
    const bool wasListed = EntryPath(list, list.List(PictureIndex)) == Picture1.Tag();
    if (!leftTheList) {
        NewPicture();
        return;
    }
    list.SetPath(list.Path());
    if (wasListed)
        Step(0);
    else
        NewPicture();
}

void Form1::UndoLastSort()
{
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
            PictureIndex = ToIndex(i);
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
    if (autoSize)
        AutoSizePass();
    else
        NormalPass();
    ReadAheadNext(autoSize);
}

// The entry that Next would show, decoded while the user looks at this one.
void Form1::ReadAheadNext(bool autoSize)
{
    const toolkit::FileListBox& list = Forms::Get<Form2>().File1;
    const std::string next = list.List(PictureIndex + 1);
    if (next.empty())
        return;
    if (autoSize)
        toolkit::ReadAheadToStretchOver(EntryPath(list, next), Picture1);
    else
        toolkit::ReadAheadToShowIn(EntryPath(list, next), Picture1);
}

// What is on show is what a sorting button copies, so a file that cannot be
// shown leaves the box empty but for a line that says so.
static void NoteLoadFailure(toolkit::PictureBox& box, const toolkit::Picture& loaded)
{
    if (!loaded.LoadError().empty())
        box.Print("Cannot show " + FileNameOf("/" + box.Tag()) + ": " + loaded.LoadError());
}

// The bar on the side "Icon Location" names, and the box beside it at its
// normal-mode size. Each step stands on its own: a refused size is skipped.
void Form1::PlaceBar()
{
    const Form2& options = Forms::Get<Form2>();
    barPlace_ = options.Option1.Value()   ? BarPlace::Top
                : options.Option2.Value() ? BarPlace::Left
                : options.Option3.Value() ? BarPlace::Right
                                          : BarPlace::Bottom;
    const bool column = barPlace_ == BarPlace::Left || barPlace_ == BarPlace::Right;
    Frame1.SetLeft(barPlace_ == BarPlace::Right ? Width() - 1685 : 120);
    Frame1.SetTop(barPlace_ == BarPlace::Bottom ? Height() - 800 : 120);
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
    Picture1.SetLeft(barPlace_ == BarPlace::Left ? 1695 : 120);
    Picture1.SetTop(barPlace_ == BarPlace::Top ? 495 : 120);
    Picture1.SetWidth(Width() - (column ? 1925 : 350));
    Picture1.SetHeight(Height() - (column ? 665 : barPlace_ == BarPlace::Top ? 1040 : 1000));
}

void Form1::NormalPass()
{
    PlaceBar();
    Picture1.SetTag(PicturePath);
    const toolkit::Picture loaded = toolkit::LoadPictureToShowIn(PicturePath, Picture1);
    Picture1.SetPicture(loaded);
    NoteLoadFailure(Picture1, loaded);
}

void Form1::AutoSizePass()
{
    // The bar at the bottom stays where the last normal pass left it; on any
    // other side, and on the way back from one, it follows the window.
    if (barPlace_ != BarPlace::Bottom || !Forms::Get<Form2>().Option4.Value())
        PlaceBar();
    Picture1.SetTag(PicturePath);
    const toolkit::Picture loaded = toolkit::LoadPictureToStretchOver(PicturePath, Picture1);
    Picture1.SetPicture(loaded);
    Picture1.SetScaleMode(toolkit::vbPixels);
    Picture1.SetAutoRedraw(true);
    const toolkit::Picture shown = Picture1.GetPicture();
    Picture1.PaintPicture(shown, 0, 0, Picture1.ScaleWidth(), Picture1.ScaleHeight(), 0, 0,
                          shown.Width() / kPixelsPerHimetric, shown.Height() / kPixelsPerHimetric);
    Picture1.SetPicture(Picture1.Image());
    NoteLoadFailure(Picture1, loaded);
}
