#include "toolkit/Form.h"

#include "toolkit/Application.h"
#include "toolkit/Twips.h"
#include "toolkit/detail/Native.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QSet>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QWindow>
#include <QWidget>

#include <map>
#include <vector>

namespace toolkit {

namespace {

// The digit row's key codes on X11 and Wayland keyboards (1 to 9, then 0),
// the same whatever the layout makes of them and whatever Shift does.
constexpr quint32 kTopRowFirst = 10;
constexpr quint32 kTopRowLast = 19;

KeyPress Translate(const QKeyEvent& event)
{
    KeyPress press;
    const Qt::KeyboardModifiers mods = event.modifiers();
    press.shift = mods & Qt::ShiftModifier;
    press.control = mods & Qt::ControlModifier;
    press.alt = mods & Qt::AltModifier;
    press.meta = mods & Qt::MetaModifier;
    press.repeat = event.isAutoRepeat();
    const quint32 scan = event.nativeScanCode();
    if (scan >= kTopRowFirst && scan <= kTopRowLast) {
        press.key = KeyPress::Key::Digit;
        press.digit = int(scan - kTopRowFirst + 1) % 10;
        return press;
    }
    switch (event.key()) {
    case Qt::Key_Right: press.key = KeyPress::Key::Right; break;
    case Qt::Key_Left: press.key = KeyPress::Key::Left; break;
    case Qt::Key_PageDown: press.key = KeyPress::Key::PageDown; break;
    case Qt::Key_PageUp: press.key = KeyPress::Key::PageUp; break;
    case Qt::Key_Backspace: press.key = KeyPress::Key::Backspace; break;
    case Qt::Key_Z: press.key = KeyPress::Key::Z; break;
    case Qt::Key_Space: press.key = KeyPress::Key::Space; break;
    case Qt::Key_Home: press.key = KeyPress::Key::Home; break;
    case Qt::Key_End: press.key = KeyPress::Key::End; break;
    case Qt::Key_U: press.key = KeyPress::Key::U; break;
    case Qt::Key_F1: press.key = KeyPress::Key::F1; break;
    case Qt::Key_Question: press.key = KeyPress::Key::Question; break;
    case Qt::Key_F11: press.key = KeyPress::Key::F11; break;
    case Qt::Key_Escape: press.key = KeyPress::Key::Escape; break;
    case Qt::Key_Delete: press.key = KeyPress::Key::Delete; break;
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R: press.key = KeyPress::Key::Modifier; break;
    default:
        if (event.key() >= Qt::Key_0 && event.key() <= Qt::Key_9) {
            press.key = KeyPress::Key::Digit;
            press.digit = event.key() - Qt::Key_0;
        }
    }
    return press;
}

class FormWindow : public QWidget {
public:
    explicit FormWindow(Form& form) : form_(form) {}

    void SetKeyPreview(bool on)
    {
        if (on)
            qApp->installEventFilter(this);
        else
            qApp->removeEventFilter(this);
    }

    // Seen before the focused control, so that a button with the focus does
    // not take the arrows to move the focus.
    // A key the form took is taken on its release too: a button acts on the
    // release of Space, and must not when the form had the press.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const bool press = event->type() == QEvent::KeyPress;
        if ((!press && event->type() != QEvent::KeyRelease) || !watched->isWidgetType() || Ending())
            return false;
        if (static_cast<QWidget*>(watched)->window() != this)
            return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        if (!press) {
            if (!taken_.contains(key->key()))
                return false;
            if (!key->isAutoRepeat())
                taken_.remove(key->key());
            return true;
        }
        if (!form_.Form_KeyDown(Translate(*key)))
            return false;
        taken_.insert(key->key());
        return true;
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        lastOuter_ = frameGeometry().size();
        if (!Ending())
            form_.Form_Resize();
    }
    // The outer size also changes when the window manager frames the window,
    // which comes after the first showing: that is a resize too.
    void moveEvent(QMoveEvent* event) override
    {
        QWidget::moveEvent(event);
        if (!isVisible() || frameGeometry().size() == lastOuter_)
            return;
        lastOuter_ = frameGeometry().size();
        if (!Ending())
            form_.Form_Resize();
    }
    void closeEvent(QCloseEvent* event) override
    {
        if (!Ending() && !form_.Form_QueryUnload()) {
            event->ignore();
            return;
        }
        event->accept();
        if (!Ending())
            form_.Form_Unload();
    }

private:
    Form& form_;
    QSize lastOuter_;
    QSet<int> taken_; // keys whose press the form took, until their release
};

} // namespace

struct FormImpl {
    FormWindow* window = nullptr;
    TwipsValue width, height;
};

Form::Form(const std::string& caption, double clientWidth, double clientHeight) : d(std::make_unique<FormImpl>())
{
    d->window = new FormWindow(*this);
    d->window->setWindowTitle(ToQt(caption));
    d->window->resize(PixelsX(clientWidth), PixelsY(clientHeight));
}

Form::~Form()
{
    delete d->window;
}

QWidget* Form::ContainerWidget() const { return d->window; }
QWidget* NativeWidget(const Form& form) { return form.d->window; }

void Form::Later(std::function<void()> work)
{
    QTimer::singleShot(0, d->window, [work = std::move(work)] {
        if (!Ending())
            work();
    });
}

void Form::Post(std::function<void()> work)
{
    QMetaObject::invokeMethod(
        d->window,
        [work = std::move(work)] {
            if (!Ending())
                work();
        },
        Qt::QueuedConnection);
}

void Form::Show()
{
    if (!d->window->isVisible()) {
        d->window->show();
        return;
    }
    d->window->raise();
    d->window->activateWindow();
}

void Form::Hide() { d->window->hide(); }
bool Form::Visible() const { return d->window->isVisible(); }

double Form::Left() const { return d->window->frameGeometry().x() * Screen::TwipsPerPixelX(); }
double Form::Top() const { return d->window->frameGeometry().y() * Screen::TwipsPerPixelY(); }

double Form::Width() const
{
    return d->width.Read(d->window->frameGeometry().width(), Screen::TwipsPerPixelX());
}

double Form::Height() const
{
    return d->height.Read(d->window->frameGeometry().height(), Screen::TwipsPerPixelY());
}

bool Form::SetWidth(double twips)
{
    if (twips < 0)
        return false;
    const int outer = PixelsX(twips);
    const int frame = d->window->frameGeometry().width() - d->window->width();
    if (outer - frame < 0)
        return false;
    d->width.Remember(twips, outer);
    d->window->resize(outer - frame, d->window->height());
    return true;
}

bool Form::SetHeight(double twips)
{
    if (twips < 0)
        return false;
    const int outer = PixelsY(twips);
    const int frame = d->window->frameGeometry().height() - d->window->height();
    if (outer - frame < 0)
        return false;
    d->height.Remember(twips, outer);
    d->window->resize(d->window->width(), outer - frame);
    return true;
}

void Form::SetFullScreen(bool on)
{
    if (on == FullScreen())
        return;
    if (on)
        d->window->setWindowState(d->window->windowState() | Qt::WindowFullScreen);
    else
        d->window->setWindowState(d->window->windowState() & ~Qt::WindowFullScreen);
}

bool Form::FullScreen() const { return d->window->windowState() & Qt::WindowFullScreen; }

int Form::WindowState() const
{
    const Qt::WindowStates state = d->window->windowState();
    if (state & Qt::WindowMinimized)
        return vbMinimized;
    if (state & (Qt::WindowMaximized | Qt::WindowFullScreen))
        return vbMaximized;
    return vbNormal;
}

void Form::SetWindowState(int state, std::function<void()> settled)
{
    if (state == WindowState())
        return;
    QWidget* window = d->window;
    const QRect before = window->frameGeometry();
    switch (state) {
    case vbMinimized: window->showMinimized(); break;
    case vbMaximized: window->showMaximized(); break;
    default: window->showNormal(); break;
    }
    if (!settled)
        return;
    // Qt takes the new state at once; the window manager answers in its own time,
    // with a new geometry and then new frame extents. Watched from the event loop,
    // never from a loop of our own: the window may be closed meanwhile, and the
    // timer goes with it.
    auto frameOf = [window] { return window->frameGeometry().size() - window->size(); };
    struct Watch {
        QElapsedTimer waited;
        bool moved = false;
        int steady = 0;
        QSize frame;
    };
    auto watch = std::make_shared<Watch>();
    watch->waited.start();
    watch->frame = frameOf();
    auto* poll = new QTimer(window);
    poll->setInterval(20);
    QObject::connect(poll, &QTimer::timeout, window, [=] {
        watch->moved = watch->moved || window->frameGeometry() != before;
        watch->steady = watch->moved && frameOf() == watch->frame ? watch->steady + 1 : 0;
        watch->frame = frameOf();
        if (watch->waited.elapsed() < 2000 && watch->steady < 5)
            return;
        poll->stop();
        poll->deleteLater();
        if (!Ending())
            settled();
    });
    poll->start();
}

std::string Form::Caption() const { return FromQt(d->window->windowTitle()); }
void Form::SetCaption(const std::string& caption) { d->window->setWindowTitle(ToQt(caption)); }

// The native window's own id: Qt may replace the native window (a change of
// stays-on-top before a showing) without updating the widget's stored id.
std::intptr_t Form::hWnd() const
{
    d->window->winId(); // makes sure there is a native window
    return std::intptr_t(d->window->windowHandle()->winId());
}

void Form::SetTabOrder(std::initializer_list<const Control*> order)
{
    QWidget* previous = nullptr;
    for (const Control* control : order) {
        QWidget* widget = NativeWidget(*control);
        if (previous)
            QWidget::setTabOrder(previous, widget);
        else
            widget->setFocus(); // the first in the order holds the focus when first shown
        previous = widget;
    }
}

void Form::Form_Unload() { Forms::Unload(*this); }

void Form::SetKeyPreview(bool on) { d->window->SetKeyPreview(on); }

// --- the forms of the program ------------------------------------------------

static std::map<std::type_index, std::unique_ptr<Form>>& Registry()
{
    static std::map<std::type_index, std::unique_ptr<Form>> forms;
    return forms;
}

// Creation order, so that forms are destroyed last-created first.
static std::vector<std::type_index>& CreationOrder()
{
    static std::vector<std::type_index> order;
    return order;
}

Form* Forms::Find(std::type_index type)
{
    auto found = Registry().find(type);
    return found == Registry().end() ? nullptr : found->second.get();
}

Form& Forms::Add(std::type_index type, std::unique_ptr<Form> form)
{
    Form& added = *form;
    Registry()[type] = std::move(form);
    CreationOrder().push_back(type);
    return added;
}

void Forms::Unload(Form& form)
{
    for (auto it = Registry().begin(); it != Registry().end(); ++it) {
        if (it->second.get() != &form)
            continue;
        Form* gone = it->second.release();
        std::erase(CreationOrder(), it->first);
        Registry().erase(it);
        gone->Hide();
        // Not now: we may be inside one of its own events.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [gone] { delete gone; }, Qt::QueuedConnection);
        return;
    }
}

void Forms::UnloadAll()
{
    while (!CreationOrder().empty()) {
        const std::type_index type = CreationOrder().back();
        CreationOrder().pop_back();
        auto found = Registry().find(type);
        if (found == Registry().end())
            continue;
        std::unique_ptr<Form> form = std::move(found->second);
        Registry().erase(found);
        form.reset();
    }
}

} // namespace toolkit
