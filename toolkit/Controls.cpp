/*
 * Wraps Qt widgets as controls that are placed in twips and report to plain callbacks. Each
 * constructor here makes the Qt widget and hands it to Control, which owns it; the static casts
 * further down rely on that pairing. The geometry setters turn twips into pixels and remember
 * both, and the getters read from that memory together with the widget's present pixels. Qt's
 * signals reach Click and Change only while a handler is set and the program is not ending.
 */
#include "toolkit/Controls.h"

#include "toolkit/Application.h"
#include "toolkit/Twips.h"
#include "toolkit/detail/Native.h"

#include <QCheckBox>
#include <QEvent>
#include <QFocusEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include <algorithm>

namespace toolkit {

Control::Control(QWidget* widget) : d(std::make_unique<ControlImpl>())
{
    d->widget = widget;
}

Control::~Control()
{
    // Place gives the widget a Qt parent, but the control still owns it; deleting it here also
    // takes it out of the parent's children, so the parent does not delete it again.
    delete d->widget.data();
}

QWidget* NativeWidget(const Control& control) { return control.d->widget; }

void Control::Place(Container& container, double left, double top, double width, double height)
{
    // The parent comes first because setParent moves the widget to the new parent's origin and
    // hides it; hence the position afterwards and the show() at the end.
    d->widget->setParent(container.ContainerWidget());
    SetLeft(left);
    SetTop(top);
    SetWidth(width);
    SetHeight(height);
    d->widget->show();
}

// The getters pass the widget's present pixels, not the remembered ones, so that Read can also
// take account of a move or resize made outside these setters.
double Control::Left() const { return d->left.Read(d->widget->x(), Screen::TwipsPerPixelX()); }
double Control::Top() const { return d->top.Read(d->widget->y(), Screen::TwipsPerPixelY()); }
double Control::Width() const { return d->width.Read(d->widget->width(), Screen::TwipsPerPixelX()); }
double Control::Height() const { return d->height.Read(d->widget->height(), Screen::TwipsPerPixelY()); }

bool Control::SetLeft(double twips)
{
    const int px = PixelsX(twips);
    d->widget->move(px, d->widget->y());
    d->left.Remember(twips, px);
    return true;
}

bool Control::SetTop(double twips)
{
    const int px = PixelsY(twips);
    d->widget->move(d->widget->x(), px);
    d->top.Remember(twips, px);
    return true;
}

bool Control::SetWidth(double twips)
{
    // A negative size is refused before anything changes, so the widget and the remembered twips
    // stay as they were; zero is accepted.
    if (twips < 0)
        return false;
    const int px = PixelsX(twips);
    d->widget->resize(px, d->widget->height());
    d->width.Remember(twips, px);
    return true;
}

bool Control::SetHeight(double twips)
{
    if (twips < 0)
        return false;
    const int px = PixelsY(twips);
    d->widget->resize(d->widget->width(), px);
    d->height.Remember(twips, px);
    return true;
}

// isHidden() tells the control's own state: one that was shown inside a hidden window still counts
// as visible, where isVisible() would say no.
bool Control::Visible() const { return !d->widget->isHidden(); }
void Control::SetVisible(bool visible) { d->widget->setVisible(visible); }

void Control::SetFont(const std::string& family, double points)
{
    QFont font(ToQt(family));
    font.setPointSizeF(points);
    d->widget->setFont(font);
}

void Control::SetToolTipText(const std::string& text) { d->widget->setToolTip(ToQt(text)); }
std::string Control::ToolTipText() const { return FromQt(d->widget->toolTip()); }

void Control::ZOrderFront() { d->widget->raise(); }

// --- Frame ----------------------------------------------------------------

static QWidget* MakeFrameWidget(bool border)
{
    // The caption methods tell the two kinds apart by casting to QGroupBox; the plain widget has
    // no title, so it carries its caption as a dynamic property.
    if (border)
        return new QGroupBox;
    auto* plain = new QWidget;
    plain->setProperty("frameCaption", QString());
    return plain;
}

Frame::Frame(bool border) : Control(MakeFrameWidget(border)) {}

QWidget* Frame::ContainerWidget() const { return d->widget; }

void Frame::SetCaption(const std::string& caption)
{
    if (auto* box = qobject_cast<QGroupBox*>(d->widget))
        box->setTitle(ToQt(caption));
    else
        d->widget->setProperty("frameCaption", ToQt(caption)); // borderless: never drawn
}

std::string Frame::Caption() const
{
    if (auto* box = qobject_cast<QGroupBox*>(d->widget))
        return FromQt(box->title());
    return FromQt(d->widget->property("frameCaption").toString());
}

// --- Label ----------------------------------------------------------------

Label::Label() : Control(new QLabel)
{
    auto* label = static_cast<QLabel*>(d->widget.data());
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setWordWrap(true);
    // Left to itself, QLabel guesses the format, and a caption that looks like markup would be
    // drawn as rich text.
    label->setTextFormat(Qt::PlainText);
}

void Label::SetCaption(const std::string& caption) { static_cast<QLabel*>(d->widget.data())->setText(ToQt(caption)); }
std::string Label::Caption() const { return FromQt(static_cast<QLabel*>(d->widget.data())->text()); }

// --- CommandButton ----------------------------------------------------------

CommandButton::CommandButton() : Control(new QPushButton)
{
    auto* button = static_cast<QPushButton*>(d->widget.data());
    // In a QDialog push buttons are auto-default, and Enter could then press one that nobody
    // chose.
    button->setAutoDefault(false);
    QObject::connect(button, &QPushButton::clicked, [this] {
        if (!Ending() && Click)
            Click();
    });
}

void CommandButton::SetCaption(const std::string& caption)
{
    static_cast<QPushButton*>(d->widget.data())->setText(ToQt(caption));
}

std::string CommandButton::Caption() const { return FromQt(static_cast<QPushButton*>(d->widget.data())->text()); }

// Goes through Qt's click(), so it raises Click the way a user's press does, and does nothing
// while the button is disabled.
void CommandButton::Press() { static_cast<QPushButton*>(d->widget.data())->click(); }

// --- TextBox ----------------------------------------------------------------

TextBox::TextBox() : Control(new QLineEdit)
{
    auto* edit = static_cast<QLineEdit*>(d->widget.data());
    edit->setMaxLength(65535);
    // textChanged comes synchronously, also for code's changes, and never for the same text.
    QObject::connect(edit, &QLineEdit::textChanged, [this] {
        if (!Ending() && Change)
            Change();
    });
}

// A stored folder whose bytes are not UTF-8 shows with U+FFFD, but must be
// written back and used as the bytes it was.
std::string TextBox::Text() const
{
    const QString shown = static_cast<QLineEdit*>(d->widget.data())->text();
    // The stored bytes count as long as their decoded form is what the box shows: "a" and a stray
    // byte FF show as "a" and U+FFFD, and the original two bytes come back. Once the text is
    // edited to something else, the shown text is encoded instead.
    return shown == ToQt(set_) ? set_ : FromQt(shown);
}

void TextBox::SetText(const std::string& text)
{
    auto* edit = static_cast<QLineEdit*>(d->widget.data());
    // Must be set before setText, which runs Change synchronously: a handler that calls Text()
    // would otherwise be compared with the old bytes. It is also set when the box shows the same
    // text already, since different bytes can decode alike; Change is not raised then.
    set_ = text;
    const QString value = ToQt(text);
    if (edit->text() != value)
        edit->setText(value);
}

// --- CheckBox ---------------------------------------------------------------

CheckBox::CheckBox() : Control(new QCheckBox)
{
    // clicked comes after the state changed, however the user changed it.
    QObject::connect(static_cast<QCheckBox*>(d->widget.data()), &QCheckBox::clicked, [this] {
        if (!Ending() && Click)
            Click();
    });
}

void CheckBox::SetCaption(const std::string& caption) { static_cast<QCheckBox*>(d->widget.data())->setText(ToQt(caption)); }
std::string CheckBox::Caption() const { return FromQt(static_cast<QCheckBox*>(d->widget.data())->text()); }
int CheckBox::Value() const { return static_cast<QCheckBox*>(d->widget.data())->isChecked() ? 1 : 0; }

void CheckBox::SetValue(int value)
{
    auto* box = static_cast<QCheckBox*>(d->widget.data());
    // Only 1 checks the box; any other number, such as 2 or -1, unchecks it.
    const bool checked = value == 1;
    if (box->isChecked() == checked)
        return;
    box->setChecked(checked);
    // setChecked does not emit clicked, so the handler is called by hand, after the change, so
    // that it reads the new Value().
    if (!Ending() && Click)
        Click();
}

// --- OptionButton -----------------------------------------------------------

namespace {

// Tab and Shift+Tab enter a group of option buttons at its selected button: only
// that one keeps a tab stop. Left alone, Qt gives the stop to whichever button
// last had the focus, or before that to the first in the tab order.
class OptionWidget : public QRadioButton {
public:
    OptionWidget()
    {
        QObject::connect(this, &QAbstractButton::toggled, this, [this] { GiveTabStopToSelected(); });
    }

protected:
    bool event(QEvent* event) override
    {
        const bool handled = QRadioButton::event(event);
        // A button is made without a parent and joins its group only when Place sets one, so the
        // tab stop is worked out again here.
        if (event->type() == QEvent::ParentChange)
            GiveTabStopToSelected();
        return handled;
    }
    void focusInEvent(QFocusEvent* event) override
    {
        QRadioButton::focusInEvent(event); // moves the tab stop to this button
        GiveTabStopToSelected();
    }

private:
    void GiveTabStopToSelected()
    {
        if (!parentWidget())
            return;
        // The group is the parent's direct option-button children, the siblings among which Qt
        // keeps auto-exclusive buttons to one selection.
        const auto group = parentWidget()->findChildren<QRadioButton*>(Qt::FindDirectChildrenOnly);
        const bool anySelected = std::any_of(group.begin(), group.end(), [](QRadioButton* b) { return b->isChecked(); });
        // With nothing selected the focus policies stay as they are; otherwise every button would
        // lose its tab stop and Tab could not enter the group.
        if (!anySelected)
            return;
        // With the second of three selected, it gets StrongFocus and the others ClickFocus: the
        // mouse can still focus them, but Tab passes them by.
        for (QRadioButton* button : group)
            if (button->autoExclusive())
                button->setFocusPolicy(button->isChecked() ? Qt::StrongFocus : Qt::ClickFocus);
    }
};

} // namespace

OptionButton::OptionButton() : Control(new OptionWidget)
{
    QObject::connect(static_cast<QRadioButton*>(d->widget.data()), &QRadioButton::toggled, [this](bool on) {
        // toggled comes for the button losing the selection too; only the one gaining it raises
        // Click. It also comes for changes made by code, so SetValue needs no call of its own,
        // unlike CheckBox.
        if (on && !Ending() && Click)
            Click();
    });
}

void OptionButton::SetCaption(const std::string& caption)
{
    static_cast<QRadioButton*>(d->widget.data())->setText(ToQt(caption));
}
std::string OptionButton::Caption() const { return FromQt(static_cast<QRadioButton*>(d->widget.data())->text()); }
bool OptionButton::Value() const { return static_cast<QRadioButton*>(d->widget.data())->isChecked(); }
// Among auto-exclusive siblings Qt ignores false on the selected button; it is deselected by
// selecting another.
void OptionButton::SetValue(bool value) { static_cast<QRadioButton*>(d->widget.data())->setChecked(value); }

} // namespace toolkit
