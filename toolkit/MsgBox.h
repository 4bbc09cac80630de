#pragma once
// Modal message boxes with the application's title and no icon.

#include <functional>
#include <string>

namespace toolkit {

enum MsgBoxButtons { vbOKOnly = 0, vbYesNo = 4 };
enum MsgBoxAnswer { vbOK = 1, vbYes = 6, vbNo = 7 };

/// Shows prompt and waits for the answer; Yes is the default button of vbYesNo.
int MsgBox(const std::string& prompt, int buttons = vbOKOnly);

/// A message box is on show, waiting for its answer.
bool MsgBoxOnScreen();
/// Runs work once no message box is on show: now when none is, else after
/// the last one is answered, from the event loop. One message at a time.
void AfterMsgBoxes(std::function<void()> work);

namespace testing {
/// Answers every message box instead of the user; no modal loop runs while set.
using MsgBoxHook = std::function<int(const std::string& prompt, int buttons)>;
void SetMsgBoxHook(MsgBoxHook hook);
} // namespace testing

} // namespace toolkit
