#pragma once

#include "toolkit/Controls.h"
#include "toolkit/Form.h"
#include "toolkit/ListControls.h"

/// The Options window: the picture folder and its file list, the five sorting
/// destinations, the display switches and the window's commands.
class Form2 : public toolkit::Form {
public:
    Form2();

    void Form_Load() override;
    void Form_Resize() override;
    /// In the compact mode, stretches the file list over the window with the two buttons below it.
    void CompactLayout();

    // On the window itself, in front of Frame4.
    toolkit::CommandButton Command1;
    toolkit::CommandButton Command2;
    toolkit::FileListBox File1;

    // Everything else: hidden together in the compact mode.
    toolkit::Frame Frame4{false};
    toolkit::Label Label1;
    toolkit::TextBox Text1;
    toolkit::Label Label2;
    toolkit::TextBox Text2;
    toolkit::Label Label3;
    toolkit::DriveListBox Drive1;
    toolkit::DirListBox Dir1;

    toolkit::Frame Frame3;
    toolkit::Label LabelMove[5];
    toolkit::TextBox TextMove[5];
    toolkit::Label LabelMoveName[5];
    toolkit::TextBox TextMoveName[5];

    toolkit::Frame Frame1;
    toolkit::OptionButton Option1;
    toolkit::OptionButton Option2;
    toolkit::OptionButton Option3;
    toolkit::OptionButton Option4;
    toolkit::Frame Frame2;
    toolkit::OptionButton Option5;
    toolkit::OptionButton Option7;

    toolkit::CheckBox Check11;
    toolkit::CheckBox Check22;
    toolkit::CheckBox Check45;
    toolkit::CommandButton Command4;
    toolkit::CommandButton Command5;

private:
    void BuildFolderControls();
    void BuildDestinations();
    void BuildSwitchesAndCommands();

    void Text1_Change();
    void Dir1_Change();
    void Text2_Change();
    void File1_Click();
    void TextMoveName_Change(int index);
    void TextMove_Change(int index);
    void ShowKeyAndFolder(int index);
    void Command1_Click();
    void Command2_Click();
    void RestoreFullSize();
    void Command4_Click();
    void Command5_Click();
    void Check11_Click();
    void Check22_Click();
};
