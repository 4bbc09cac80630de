#pragma once

#include "files/SortJournal.h"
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

    toolkit::PictureBox Picture1;
    toolkit::TextBox Text1;
    toolkit::Frame Frame1{false};
    toolkit::CommandButton Command3;
    toolkit::CommandButton Command2;
    toolkit::CommandButton CommandSkip;
    toolkit::CommandButton Command1[5];

    void Form_Resize() override;
    void Form_Unload() override;
    bool Form_KeyDown(const toolkit::KeyPress& key) override;

private:
    void Command3_Click();
    void Command2_Click();
    void CommandSkip_Click();
    void Command1_Click(int index);
    void Text1_Change();
    void Picture1_Refined();
    void StepOnAfterSort(bool leftTheList);
    void UndoLastSort();
    void ShowAgain(const std::string& path);

    enum class BarPlace { Top, Left, Right, Bottom };
    void PlaceBar();

    void Step(int by);
    void NormalPass();
    void AutoSizePass();
    void ReadAheadAround();
    void ShowWhereAmI();
    std::string SortedInto(const std::string& path);

    files::SortJournal journal_;
    bool readAheadPosted_ = false;
    bool shownAutoSize_ = false; // the mode of the last pass
};
