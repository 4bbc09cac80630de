#pragma once
// Sorting through the real buttons: a folder of pictures, row 0 "Keep"
// sorting into a destination, and the keys that take a sort back.

#include "tests/support/FormsFixture.h"

#include "app/State.h"
#include "options/Form2.h"
#include "toolkit/PictureBox.h"
#include "viewer/Form1.h"

#include <QApplication>
#include <QKeyEvent>
#include <QString>
#include <QWidget>

#include <string>

class SortFixture : public FormsTest {
protected:
    // The program with row 0 "Keep" sorting into into, copying or moving;
    // the second picture, b.jpg, on show.
    Form1& StartOnB(bool move, const std::string& into)
    {
        SeedSettings({{"Text1", pictures}, {"TextMoveName-0", "Keep"}, {"TextMove-0", into}});
        Form1& viewer = StartProgram();
        if (move)
            Click(ShowOptions().Option7);
        PictureIndex = 0;
        Click(viewer.CommandSkip);
        original = testsupport::ReadFile(Picture("b.jpg"));
        return viewer;
    }
    std::string Picture(const std::string& name) const { return pictures + "/" + name; }
    std::string Kept(const std::string& name) const { return temp / ("keep/" + name); }
    // A press and its release in the viewer, as the keyboard delivers them.
    static void Press(Form1& viewer, int key, Qt::KeyboardModifiers modifiers, quint32 scanCode)
    {
        QWidget* target = toolkit::NativeWidget(viewer.Picture1);
        QKeyEvent press(QEvent::KeyPress, key, modifiers, scanCode, 0, 0, QString());
        QApplication::sendEvent(target, &press);
        QKeyEvent release(QEvent::KeyRelease, key, modifiers, scanCode, 0, 0, QString());
        QApplication::sendEvent(target, &release);
        WaitForSorts(viewer); // an undo runs on the sort worker too
    }
    static void CtrlZ(Form1& viewer) { Press(viewer, Qt::Key_Z, Qt::ControlModifier, 52); }
    static void Backspace(Form1& viewer) { Press(viewer, Qt::Key_Backspace, Qt::NoModifier, 22); }
    std::string original; ///< b.jpg's bytes as it was shown
};
