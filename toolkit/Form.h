#pragma once
// A top-level window. Forms are created on first use through Forms::Get,
// hidden and with their Load run; a form that unloads is built afresh next time.

#include "toolkit/Controls.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <typeindex>

namespace toolkit {

struct FormImpl;

enum WindowStates { vbNormal = 0, vbMinimized = 1, vbMaximized = 2 };

/// A key pressed while the form is active, as the form's key preview sees it.
struct KeyPress {
    enum class Key {
        Other, Digit, Right, Left, PageDown, PageUp, Backspace, Z,
        Space, Home, End, U, F1, Question, F11, Escape, Delete,
        Modifier, ///< Shift, Ctrl, Alt or Meta alone
    };
    Key key = Key::Other;
    /// For Key::Digit: 0 to 9, from the top row whatever the Shift state,
    /// or from the keypad while NumLock is on.
    int digit = 0;
    bool shift = false;
    bool control = false;
    bool alt = false;
    bool meta = false;
    /// The key is held down and this press is the keyboard's auto-repeat.
    bool repeat = false;
};

class Form : public Container {
public:
    /// clientWidth and clientHeight, in twips, are the inner area at creation.
    Form(const std::string& caption, double clientWidth, double clientHeight);
    ~Form() override;
    Form(const Form&) = delete;
    Form& operator=(const Form&) = delete;

    /// Modeless and without owner; a visible form is raised and activated.
    void Show();
    void Hide();
    bool Visible() const;

    /// Outer position and size, frame included, as the window manager reports them.
    double Left() const;
    double Top() const;
    double Width() const;
    double Height() const;
    /// A negative size is refused: the step fails and the size stays.
    bool SetWidth(double twips);
    bool SetHeight(double twips);

    int WindowState() const;
    /// Full screen, without frame, or back to the state before.
    void SetFullScreen(bool on);
    bool FullScreen() const;

    /// Asks the window system for state and returns at once. settled, when
    /// given, runs on a later event, once the window has taken the state and its
    /// frame has settled (or after two seconds); never after the form is gone.
    void SetWindowState(int state, std::function<void()> settled = {});

    std::string Caption() const;
    void SetCaption(const std::string& caption);
    /// The native window's handle (an X window id on X11).
    std::intptr_t hWnd() const;

    /// Runs work once the event under way is over, unless the form is gone by then.
    void Later(std::function<void()> work);
    /// Runs work on the form's thread once its event loop comes to it; may
    /// be called from any thread. Dropped when the form is gone by then.
    void Post(std::function<void()> work);

    /// Sets the keyboard order of the focusable controls, first to last.
    void SetTabOrder(std::initializer_list<const Control*> order);

    /// Runs once, right after creation, before the first use goes on.
    virtual void Form_Load() {}
    /// Runs at first showing and at every size change, also one made by code.
    virtual void Form_Resize() {}
    /// The close box, first: false keeps the form open and Form_Unload does not run.
    virtual bool Form_QueryUnload() { return true; }
    /// The close box: a plain form unloads (Forms::Get builds it anew next time).
    virtual void Form_Unload();
    /// With the key preview on, sees every key pressed in the form before the
    /// control with the focus does; true keeps the key, and its release, from
    /// going further.
    virtual bool Form_KeyDown(const KeyPress&) { return false; }
    void SetKeyPreview(bool on);

protected:
    QWidget* ContainerWidget() const override;

private:
    std::unique_ptr<FormImpl> d;
    friend QWidget* NativeWidget(const Form&);
};

QWidget* NativeWidget(const Form& form);

/// The program's forms, one of each kind, created on first use.
class Forms {
public:
    template <class F> static F& Get()
    {
        if (Form* existing = Find(typeid(F)))
            return static_cast<F&>(*existing);
        F& created = static_cast<F&>(Add(typeid(F), std::make_unique<F>()));
        created.Form_Load();
        return created;
    }
    template <class F> static bool Exists() { return Find(typeid(F)) != nullptr; }
    /// Unloads a form: it is destroyed once the current event is over.
    static void Unload(Form& form);
    /// Destroys every form now (tests, and the end of the program).
    static void UnloadAll();

private:
    static Form* Find(std::type_index type);
    static Form& Add(std::type_index type, std::unique_ptr<Form> form);
};

} // namespace toolkit
