#include "toolkit/MsgBox.h"

#include "toolkit/Application.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>

namespace toolkit {

static testing::MsgBoxHook g_hook;

int MsgBox(const std::string& prompt, int buttons)
{
    if (g_hook)
        return g_hook(prompt, buttons);
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
        // Nobody could answer: a modal loop here never returns.
        std::fprintf(stderr, "unanswered message box: %s\n", prompt.c_str());
        std::abort();
    }
    QString text = QString::fromStdString(prompt);
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    const bool yesNo = buttons == vbYesNo;
    QMessageBox box(QMessageBox::NoIcon, QString::fromStdString(AppTitle()), text,
                    yesNo ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    if (yesNo)
        box.setDefaultButton(QMessageBox::Yes);
    const int answer = box.exec();
    if (answer == QMessageBox::Yes)
        return vbYes;
    if (answer == QMessageBox::No)
        return vbNo;
    return vbOK;
}

namespace testing {
void SetMsgBoxHook(MsgBoxHook hook) { g_hook = std::move(hook); }
} // namespace testing

} // namespace toolkit
