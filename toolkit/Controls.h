#pragma once
// Standard controls. Every position and size is in twips, relative to the
// control's container; texts are UTF-8; events are plain callbacks.

#include <functional>
#include <memory>
#include <string>

class QWidget;

namespace toolkit {

struct ControlImpl;
class Container;

/// What every control has: a place, a size, visibility and a font.
class Control {
public:
    virtual ~Control();
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    /// Puts the control into container at its designed place and size.
    void Place(Container& container, double left, double top, double width, double height);

    double Left() const;
    double Top() const;
    double Width() const;
    double Height() const;
    /// A negative width or height is refused: the step fails and the size stays.
    bool SetLeft(double twips);
    bool SetTop(double twips);
    bool SetWidth(double twips);
    bool SetHeight(double twips);

    /// Its own visibility; a control inside a hidden frame keeps it.
    bool Visible() const;
    void SetVisible(bool visible);

    void SetFont(const std::string& family, double points);
    void SetToolTipText(const std::string& text);
    std::string ToolTipText() const;

    /// Raises the control above its siblings, so overlapping ones never take its clicks.
    void ZOrderFront();

protected:
    explicit Control(QWidget* widget);
    std::unique_ptr<ControlImpl> d;

    friend QWidget* NativeWidget(const Control&);
};

/// A form or a frame: something that holds controls.
class Container {
public:
    virtual ~Container() = default;

protected:
    friend class Control;
    virtual QWidget* ContainerWidget() const = 0;
};

/// A frame; with a border it draws its caption, without one it is an invisible container.
class Frame : public Control, public Container {
public:
    explicit Frame(bool border = true);
    void SetCaption(const std::string& caption);
    std::string Caption() const;

protected:
    QWidget* ContainerWidget() const override;
};

class Label : public Control {
public:
    Label();
    void SetCaption(const std::string& caption);
    std::string Caption() const;
};

class CommandButton : public Control {
public:
    CommandButton();
    /// "&" marks the access key, as in "E&xit".
    void SetCaption(const std::string& caption);
    std::string Caption() const;
    /// Runs Click as a user's press would.
    void Press();

    std::function<void()> Click;
};

/// A one-line text box. Change comes on every change of the text, also one
/// made by code, synchronously inside the assignment; the same text raises nothing.
class TextBox : public Control {
public:
    TextBox();
    /// The text as last set, byte for byte (not UTF-8 included) while the shown
    /// text is what that gave; once edited, the shown text in UTF-8.
    std::string Text() const;
    void SetText(const std::string& text);

    std::function<void()> Change;

private:
    std::string set_; // the bytes last set
};

/// Value 1 checked, 0 not; Click comes after the state has changed.
class CheckBox : public Control {
public:
    CheckBox();
    void SetCaption(const std::string& caption);
    std::string Caption() const;
    int Value() const;
    void SetValue(int value);

    std::function<void()> Click;
};

/// One of a group of mutually exclusive choices: the option buttons of one container.
/// The group is one stop for Tab and Shift+Tab, entered at its selected button.
class OptionButton : public Control {
public:
    OptionButton();
    void SetCaption(const std::string& caption);
    std::string Caption() const;
    bool Value() const;
    void SetValue(bool value);

    /// The button became the group's choice, by the user or by SetValue.
    std::function<void()> Click;
};

/// The native widget behind a control, for the layer's own code and its tests.
QWidget* NativeWidget(const Control& control);

} // namespace toolkit
