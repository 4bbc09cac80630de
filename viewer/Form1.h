#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "run/Marks.h"
#include "run/SortQueue.h"
#include "toolkit/Controls.h"
#include "toolkit/Form.h"
#include "toolkit/PictureBox.h"

/// The viewer window: the picture on show, and the bar that steps and sorts.
class Form1 : public toolkit::Form {
public:
    Form1();

    /// Steps to the next position of the file list and shows the picture there.
    void NewPicture();
    /// Loads the picture at PicturePath and lays out the window.
    void DisplayPicture();
    /// Reads ahead afresh once the event under way is over: the folder, the
    /// pattern or the display mode changed. Nothing on show changes.
    void ReadAheadAgain();
    /// Sorts clicked, and undos asked, whose outcome the window has not taken in yet.
    int SortsUnderWay() const;
    /// The title waits for a destination to say whether it holds the picture on show.
    bool LookingWhereItIs() const { return marks_.Busy(); }
    /// The folder given on the command line goes into "File Path to images"
    /// as typing it would; picture, when given, shows first once it is listed.
    void OpenGiven(const std::string& folder, const std::string& picture);
    /// The file list changed: the place, the title and the highlight follow the picture on show.
    void ListChanged();
    /// Ends the program once every sort and undo asked for has run and its
    /// outcome was told; the line says so meanwhile.
    void EndWhenSortsAreDone();

    toolkit::PictureBox Picture1;
    toolkit::TextBox Text1;
    toolkit::Frame Frame1{false};
    toolkit::CommandButton Command3;
    toolkit::CommandButton Command2;
    toolkit::CommandButton CommandSkip;
    toolkit::CommandButton Command1[5];

    void Form_Resize() override;
    bool Form_QueryUnload() override;
    void Form_Unload() override;
    bool Form_KeyDown(const toolkit::KeyPress& key) override;

private:
    void Command3_Click();
    void Command2_Click();
    void CommandSkip_Click();
    void Command1_Click(int index);
    void RejectToTrash();
    void Text1_Change();
    void TakeInFinishedSorts();
    void SortFinished(run::QueuedSort& done);
    void UndoFinished(const files::UndoResult& undone);
    void AskToKeepBoth(const run::QueuedSort& done);
    void KeepPlaceAfterMove(const files::SortRecord& moved);
    void UndoLastSort();
    void ShowAgain(const std::string& path, int placeElse);

    enum class BarPlace { Top, Left, Right, Bottom };
    void PlaceBar();
    void Picture1_Refined();

    void ShowGivenWhenListed();
    void Step(int by);
    void ShowEntry(int place);
    void ShowNextUnsorted();
    void ShowKeys();
    void ToggleFullScreen();
    void NormalPass();
    void AutoSizePass();
    void ToggleZoom();
    void AimZoom();
    void ZoomPass();
    void Picture1_Panned();
    void ReadAheadAround();
    void ShowWhereAmI();
    void LookWhereItIs(const std::string& path);
    std::vector<std::pair<int, std::string>> Destinations();
    std::string SortedInto(const std::string& path);

    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true); // for work that waits for a message box
    std::string given_; // the picture named on the command line, until it shows
    bool readAheadPosted_ = false;
    bool shownAutoSize_ = false; // the mode of the last pass
    bool zoomed_ = false;        // Z: at 100 %, whichever the mode
    // The picture's point at the box's middle while zoomed, as a share of its
    // width and height, so that a step keeps the spot in proportion.
    double zoomX_ = 0.5, zoomY_ = 0.5;
    // How the last pass with pixels in laid its picture out, in the screen's
    // own pixels: its top-left corner, picture pixels to each screen pixel's
    // one, and the picture's own size.
    struct Layout {
        std::string path;
        double left = 0, top = 0, scaleX = 1, scaleY = 1, width = 0, height = 0;
    };
    Layout shown_;
    bool closing_ = false;
    bool takingIn_ = false;
    bool waitingForBox_ = false;
    int stepsWaiting_ = 0; // asked for entries of the folder not read yet
    run::Marks marks_;
    // Last, so that it is gone, every sort done, before anything it reports to.
    run::SortQueue sorts_{[this] { Post([this] { TakeInFinishedSorts(); }); }};
};
