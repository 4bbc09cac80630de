#pragma once
// Test-only: the real message box, shown without a modal loop of its own.

#include <QMessageBox>

#include <functional>

namespace toolkit::testing {

/// Called with each message box once it is on show (modal, but without a loop
/// of its own); the hook answers it as a user would, by a key or a click, and
/// that answer is MsgBox's result. Takes precedence over SetMsgBoxHook's hook.
using MsgBoxWindowHook = std::function<void(QMessageBox& box)>;
void SetMsgBoxWindowHook(MsgBoxWindowHook hook);

} // namespace toolkit::testing
