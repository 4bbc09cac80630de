#include "toolkit/PictureBox.h"

#include "pictures/PictureScheduler.h"
#include "toolkit/Twips.h"
#include "toolkit/detail/Native.h"

#include <QCoreApplication>
#include <QEnterEvent>
#include <QFrame>
#include <QMouseEvent>
#include <QPainter>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <utility>

namespace toolkit {

using pictures::AheadTarget;
using pictures::PictureLoad;
using pictures::PictureRequest;

struct PictureData {
    QImage image;  ///< what was decoded
    QRect covers;  ///< the part of the picture, in its own pixels, that image holds
    QSize ownSize; ///< the whole picture's own size in pixels
    std::string error;
    bool loadedFromFile = false;
    std::string path;                          ///< when loaded from a file
    std::optional<files::FileIdentity> file;   ///< that file, as it was loaded
    bool pending = false;                      ///< its pixels are still to come
};

Picture MakePicture(std::shared_ptr<const PictureData> data)
{
    Picture picture;
    picture.data_ = std::move(data);
    return picture;
}

static Picture PictureOf(QImage image)
{
    auto data = std::make_shared<PictureData>();
    data->ownSize = image.size();
    data->covers = QRect(QPoint(0, 0), image.size());
    data->image = std::move(image);
    return MakePicture(std::move(data));
}

Picture::Picture() = default;
bool Picture::Empty() const { return !data_ || data_->image.isNull(); }
double Picture::Width() const { return data_ ? data_->ownSize.width() * 26.46 : 0.0; }
double Picture::Height() const { return data_ ? data_->ownSize.height() * 26.46 : 0.0; }
std::string Picture::LoadError() const { return data_ ? data_->error : std::string(); }

bool Picture::Pending() const { return data_ && data_->pending; }

// A file's picture, with the identity the file had while it was read: an
// empty identity when it changed meanwhile, so that it matches no file.
struct LoadedFile {
    PictureLoad load;
    std::optional<files::FileIdentity> file;
};

static std::optional<files::FileIdentity> IdentityOf(const std::optional<pictures::FileStamp>& stamp)
{
    if (!stamp)
        return std::nullopt;
    return files::FileIdentity{stamp->device, stamp->inode, stamp->size, stamp->modified, stamp->changed};
}

static LoadedFile LoadedFrom(const pictures::PictureStage& stage) { return {stage.load, IdentityOf(stage.file)}; }

static Picture PictureFrom(const std::string& path, LoadedFile loaded)
{
    auto data = std::make_shared<PictureData>();
    data->error = loaded.load.error;
    data->loadedFromFile = true;
    data->path = path;
    data->file = loaded.file;
    if (loaded.load.ok() && !loaded.load.image.isNull()) {
        data->ownSize = loaded.load.ownSize.isValid() ? loaded.load.ownSize : loaded.load.image.size();
        data->covers = loaded.load.part.isValid() ? loaded.load.part : QRect(QPoint(0, 0), loaded.load.image.size());
        data->image = std::move(loaded.load.image);
    }
    return MakePicture(std::move(data));
}

// The load a box asked the scheduler for, and what of it has come. Touched
// on the window's thread only.
struct PendingLoad {
    const PictureBox* box = nullptr;
    std::string path;
    PictureRequest request;
    std::uint64_t ticket = 0;
    std::optional<LoadedFile> newest; // the sharpest picture in so far
    bool settled = false;             // newest is the last: nothing more will come
    bool fromMemory = false;          // newest awaits the worker's look at the file
};

// Loads for a box, and what they leave pending.
struct BoxLoads {
    // True while the box has never been painted: again then runs once it is,
    // in place of any read-ahead held before.
    static bool HeldUntilShown(const PictureBox& box, std::function<void()> again);

    // Never painted, in a window without a frame yet.
    static bool AwaitingFrame(const PictureBox& box);

    // A Clip of a larger box holds the one of a smaller, pixel for pixel.
    static bool SameLoad(const PendingLoad& pending, const std::string& path, const PictureRequest& request)
    {
        if (pending.path != path || pending.request.fit != request.fit)
            return false;
        if (request.fit == PictureRequest::Fit::Clip)
            return pending.request.box.width() >= request.box.width()
                && pending.request.box.height() >= request.box.height();
        return pending.request.box == request.box;
    }

    // No pixels yet, or pixels from memory that the worker has still to
    // find standing for the file.
    static bool Pending(const PictureBox& box)
    {
        return box.pending_ && (!box.pending_->newest || box.pending_->fromMemory);
    }

    static void Drop(const PictureBox& box)
    {
        if (box.pending_)
            pictures::PictureScheduler::Shared().Drop(box.pending_->ticket);
        box.pending_.reset();
    }

    // Named on show while its pixels are still to come. No identity: the
    // disk is not asked on the window's thread, and a sort then takes the
    // file the name stands for.
    static Picture Waiting(const PendingLoad& pending)
    {
        auto data = std::make_shared<PictureData>();
        data->pending = true;
        data->loadedFromFile = true;
        data->path = pending.path;
        return MakePicture(std::move(data));
    }

    // On the window's thread: a stage lands only while its load is still the
    // box's. A check that found the file unchanged leaves the picture as it is.
    static void Arrive(const std::weak_ptr<PendingLoad>& weak, const pictures::PictureStage& stage)
    {
        const std::shared_ptr<PendingLoad> pending = weak.lock();
        if (!pending || pending->box->pending_ != pending)
            return;
        pending->settled = stage.last;
        pending->fromMemory = false;
        if (stage.unchanged && pending->newest)
            return;
        pending->newest = LoadedFrom(stage);
        if (pending->box->Refined)
            pending->box->Refined();
    }

    // On a worker: posted to the window's thread, never waited for.
    static pictures::StageCallback Poster(std::weak_ptr<PendingLoad> weak)
    {
        return [weak = std::move(weak)](const pictures::PictureStage& stage) {
            QCoreApplication* app = QCoreApplication::instance();
            if (!app) // the program is ending
                return;
            QMetaObject::invokeMethod(app, [weak, stage] { Arrive(weak, stage); }, Qt::QueuedConnection);
        };
    }

    static Picture Load(const std::string& path, const PictureRequest& request, const PictureBox& box)
    {
        if (box.pending_ && SameLoad(*box.pending_, path, request)) {
            if (!box.pending_->newest)
                return Waiting(*box.pending_);
            Picture picture = PictureFrom(path, *box.pending_->newest);
            // Once the last is taken the next load asks again, so that the
            // worker looks at the file afresh.
            if (box.pending_->settled)
                box.pending_.reset();
            return picture;
        }
        Drop(box);
        if (path.empty())
            return {};
        auto pending = std::make_shared<PendingLoad>();
        pending->box = &box;
        pending->path = path;
        pending->request = request;
        box.pending_ = pending;
        pictures::Asked asked = pictures::PictureScheduler::Shared().Load(path, request, Poster(pending));
        pending->ticket = asked.ticket;
        if (!asked.ready)
            return Waiting(*pending);
        // From memory at once, with the identity its pixels were read from:
        // a sort before the worker's look refuses a file changed since. Should
        // the file have changed, the fresh picture replaces it through Refined.
        pending->newest = LoadedFrom(*asked.ready);
        pending->fromMemory = true;
        return PictureFrom(path, *pending->newest);
    }
};

// In the screen's own pixels: at a screen scale of 2 a box holds twice as many.
static QSize DeviceInner(const PictureBox& box)
{
    return QSize(int(box.ScaleWidthIn(vbPixels)), int(box.ScaleHeightIn(vbPixels)));
}

// The room a window manager's frame takes: the title bar and the borders.
constexpr int kFrameRoomX = 32;
constexpr int kFrameRoomY = 64;

// Until the box is first painted its window may still be framed, which grows
// the box by the frame: a picture asked for before the frame has room for
// one, so that its decode, already under way, also serves the framed box.
static PictureRequest ToShowIn(const PictureBox& box)
{
    const QSize room = BoxLoads::AwaitingFrame(box) ? QSize(kFrameRoomX, kFrameRoomY) : QSize(0, 0);
    return {PictureRequest::Fit::Clip, DeviceInner(box) + room};
}
static PictureRequest ToStretchOver(const PictureBox& box) { return {PictureRequest::Fit::Scale, DeviceInner(box)}; }
// Any box: the same request for each, so that a read-ahead serves them all.
static PictureRequest AtOwnSize() { return {PictureRequest::Fit::Whole, QSize()}; }

Picture LoadPictureToShowIn(const std::string& path, const PictureBox& box)
{
    return BoxLoads::Load(path, ToShowIn(box), box);
}

Picture LoadPictureToStretchOver(const std::string& path, const PictureBox& box)
{
    return BoxLoads::Load(path, ToStretchOver(box), box);
}

Picture LoadPictureAtOwnSize(const std::string& path, const PictureBox& box)
{
    return BoxLoads::Load(path, AtOwnSize(), box);
}

// The box's size counts once its window is on the screen: until then the
// window manager may still frame, place or maximize it, and a read-ahead for
// the size before would be decoded again for the size after.
static void ReadAheadAll(const std::vector<std::string>& paths, const PictureBox& box,
                         PictureRequest (*request)(const PictureBox&))
{
    if (BoxLoads::HeldUntilShown(box, [paths, &box, request] { ReadAheadAll(paths, box, request); }))
        return;
    std::vector<AheadTarget> targets;
    const PictureRequest asked = request(box);
    for (const std::string& path : paths)
        targets.push_back({path, asked});
    pictures::PictureScheduler::Shared().ReadAhead(targets);
}

void ReadAheadToShowIn(const std::vector<std::string>& paths, const PictureBox& box) { ReadAheadAll(paths, box, ToShowIn); }
void ReadAheadToStretchOver(const std::vector<std::string>& paths, const PictureBox& box) { ReadAheadAll(paths, box, ToStretchOver); }
void ReadAheadAtOwnSize(const std::vector<std::string>& paths, const PictureBox& box)
{
    ReadAheadAll(paths, box, [](const PictureBox&) { return AtOwnSize(); });
}

// --- the widget -------------------------------------------------------------

namespace {

using DataPtr = std::shared_ptr<const PictureData>;

// A picture shows at its own size with its top-left corner at place (the
// screen's own pixels): one picture pixel to one pixel of the screen,
// whatever the screen's scale.
void DrawAtOwnSize(QPainter& painter, const DataPtr& data, qreal scale, QPoint place)
{
    if (!data || data->image.isNull())
        return;
    const QRectF covers = data->covers;
    painter.drawImage(QRectF((covers.topLeft() + place) / scale, covers.size() / scale), data->image);
}

class PictureWidget : public QFrame {
public:
    PictureWidget()
    {
        setFrameStyle(QFrame::Panel | QFrame::Sunken);
        setLineWidth(2);
        setFocusPolicy(Qt::StrongFocus);
        setMouseTracking(true); // the pointer's place, for a zoom by key
        overlayTimer.setSingleShot(true);
        QObject::connect(&overlayTimer, &QTimer::timeout, this, [this] {
            overlay.clear();
            update();
        });
    }

    DataPtr picture;
    bool painted = false;
    std::function<void()> heldReadAhead; // until the first paint
    QPoint place; // of the picture's top-left corner, in the screen's own pixels
    bool dragToPan = false;
    std::optional<QPointF> pointer; // over the widget, while it is
    std::optional<QPointF> dragFrom; // where the left button went down, while it is down
    QPoint placeFrom;
    std::function<void()> doubleClicked;
    std::function<void()> panned;
    QImage drawing; // the persistent drawing while AutoRedraw is on
    bool drawingStale = false; // the picture set is still to be drawn into it
    bool autoRedraw = false;
    QString note;
    QString overlay;
    QTimer overlayTimer;
    QStringList panel;

    QSize Inner() const { return contentsRect().size().expandedTo(QSize(0, 0)); }
    qreal Scale() const { return devicePixelRatioF(); }
    QSize InnerDevice() const { return (QSizeF(Inner()) * Scale()).toSize(); }

    // The drawing holds the screen's own pixels. One that nothing else
    // holds is cleared where it stands: no fresh pages to fault in. Else the
    // old one goes before the new one is made, never two screenfuls at once.
    void ClearDrawing()
    {
        if (!drawing.isDetached() || drawing.size() != InnerDevice()) {
            drawing = QImage();
            drawing = QImage(InnerDevice(), QImage::Format_RGB32);
        }
        drawing.setDevicePixelRatio(Scale());
        drawing.fill(palette().color(QPalette::Window));
        drawingStale = false;
    }

    void ResetDrawing()
    {
        ClearDrawing();
        QPainter painter(&drawing);
        DrawAtOwnSize(painter, picture, Scale(), place);
    }

    // The picture goes into the drawing once something looks at it, so that
    // a pass that clears the drawing next never draws it in vain.
    void ResetDrawingLater()
    {
        drawingStale = true;
        update();
    }

    void DrawingUpToDate()
    {
        if (drawingStale || drawing.isNull())
            ResetDrawing();
    }

    // A side larger than the box covers it; a smaller one is centred.
    QPoint Kept(QPoint at) const
    {
        if (!picture || picture->image.isNull())
            return QPoint(0, 0);
        const QSize own = picture->ownSize, box = InnerDevice();
        const auto side = [](int at, int own, int box) { return own <= box ? (box - own) / 2 : std::clamp(at, box - own, 0); };
        return QPoint(side(at.x(), own.width(), box.width()), side(at.y(), own.height(), box.height()));
    }

    void MoveTo(QPoint at)
    {
        place = Kept(at);
        if (autoRedraw)
            ResetDrawing();
        update();
    }

    void ShowDragCursor()
    {
        if (dragToPan)
            setCursor(dragFrom ? Qt::ClosedHandCursor : Qt::OpenHandCursor);
        else
            unsetCursor();
    }

protected:
    void enterEvent(QEnterEvent* event) override
    {
        pointer = event->position();
        QFrame::enterEvent(event);
    }

    void leaveEvent(QEvent* event) override
    {
        pointer.reset();
        QFrame::leaveEvent(event);
    }

    void mousePressEvent(QMouseEvent* event) override
    {
        pointer = event->position();
        if (event->button() == Qt::LeftButton && dragToPan) {
            dragFrom = event->position();
            placeFrom = place;
            ShowDragCursor();
        }
        QFrame::mousePressEvent(event);
    }

    void mouseMoveEvent(QMouseEvent* event) override
    {
        pointer = event->position();
        if (dragFrom && dragToPan && (event->buttons() & Qt::LeftButton)) {
            const QPoint before = place;
            MoveTo(placeFrom + ((event->position() - *dragFrom) * Scale()).toPoint());
            if (place != before && panned)
                panned();
        }
        QFrame::mouseMoveEvent(event);
    }

    void mouseReleaseEvent(QMouseEvent* event) override
    {
        if (event->button() == Qt::LeftButton) {
            dragFrom.reset();
            ShowDragCursor();
        }
        QFrame::mouseReleaseEvent(event);
    }

    void mouseDoubleClickEvent(QMouseEvent* event) override
    {
        pointer = event->position();
        if (event->button() == Qt::LeftButton && doubleClicked)
            doubleClicked();
        else
            QFrame::mouseDoubleClickEvent(event);
    }


    void resizeEvent(QResizeEvent* event) override
    {
        QFrame::resizeEvent(event);
        if (autoRedraw)
            ResetDrawing();
    }

    void paintEvent(QPaintEvent* event) override
    {
        if (!painted) {
            painted = true;
            // After the events already queued: a frame or a size the window
            // manager gave comes first.
            if (std::function<void()> held = std::exchange(heldReadAhead, nullptr))
                QTimer::singleShot(0, this, std::move(held));
        }
        QFrame::paintEvent(event);
        QPainter painter(this);
        painter.setClipRect(contentsRect());
        painter.translate(contentsRect().topLeft());
        if (autoRedraw && (drawingStale || !drawing.isNull())) {
            DrawingUpToDate();
            painter.drawImage(0, 0, drawing);
        } else {
            DrawAtOwnSize(painter, picture, Scale(), place);
        }
        if (!note.isEmpty()) {
            painter.setPen(palette().color(QPalette::WindowText));
            painter.drawText(QRect(QPoint(4, 4), Inner()), Qt::AlignLeft | Qt::AlignTop, note);
        }
        if (!overlay.isEmpty())
            DrawOverlay(painter);
        if (!panel.isEmpty())
            DrawPanel(painter);
    }

private:
    // Two columns, the key and what it does, on a dark card in the middle.
    void DrawPanel(QPainter& painter)
    {
        const QFontMetrics metrics = fontMetrics();
        int keyWidth = 0, textWidth = 0;
        for (const QString& line : panel) {
            const QStringList parts = line.split('\t');
            keyWidth = std::max(keyWidth, metrics.horizontalAdvance(parts.value(0)));
            textWidth = std::max(textWidth, metrics.horizontalAdvance(parts.value(1)));
        }
        const int lineHeight = metrics.height() + 2;
        const QSize card(keyWidth + textWidth + 48, lineHeight * int(panel.size()) + 24);
        const QRect inner(QPoint(0, 0), Inner());
        QRect area(QPoint(0, 0), card.boundedTo(inner.size()));
        area.moveCenter(inner.center());
        painter.fillRect(area, QColor(0, 0, 0, 200));
        painter.setPen(Qt::white);
        int y = area.top() + 12;
        for (const QString& line : panel) {
            const QStringList parts = line.split('\t');
            painter.drawText(QRect(area.left() + 16, y, keyWidth, lineHeight), Qt::AlignLeft | Qt::AlignVCenter,
                             parts.value(0));
            painter.drawText(QRect(area.left() + 32 + keyWidth, y, textWidth, lineHeight),
                             Qt::AlignLeft | Qt::AlignVCenter, parts.value(1));
            y += lineHeight;
        }
    }

    // A dark band across the foot, so the line reads over any picture.
    void DrawOverlay(QPainter& painter)
    {
        const QSize inner = Inner();
        const int height = std::min(inner.height(), fontMetrics().height() + 8);
        const QRect band(0, inner.height() - height, inner.width(), height);
        painter.fillRect(band, QColor(0, 0, 0, 170));
        painter.setPen(Qt::white);
        const QRect text = band.adjusted(6, 0, -6, 0);
        painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter,
                         fontMetrics().elidedText(overlay, Qt::ElideMiddle, text.width()));
    }
};

PictureWidget* WidgetOf(const std::unique_ptr<ControlImpl>& d) { return static_cast<PictureWidget*>(d->widget.data()); }

} // namespace

PictureBox::PictureBox() : Control(new PictureWidget)
{
    PictureWidget* widget = WidgetOf(d);
    widget->doubleClicked = [this] {
        if (DblClick)
            DblClick();
    };
    widget->panned = [this] {
        if (Panned)
            Panned();
    };
}

PictureBox::~PictureBox() { BoxLoads::Drop(*this); }

bool BoxLoads::AwaitingFrame(const PictureBox& box)
{
    const PictureWidget* widget = WidgetOf(box.d);
    const QWidget* window = widget->window();
    return !widget->painted && window->frameGeometry().size() == window->size();
}

bool BoxLoads::HeldUntilShown(const PictureBox& box, std::function<void()> again)
{
    PictureWidget* widget = WidgetOf(box.d);
    if (widget->painted)
        return false;
    widget->heldReadAhead = std::move(again);
    return true;
}

void PictureBox::Refresh() { WidgetOf(d)->repaint(); }

namespace testing {
bool LoadPending(const PictureBox& box) { return BoxLoads::Pending(box); }
} // namespace testing

Picture PictureBox::GetPicture() const { return MakePicture(WidgetOf(d)->picture); }

void PictureBox::SetPicture(const Picture& picture)
{
    PictureWidget* widget = WidgetOf(d);
    widget->picture = picture.data_;
    widget->place = QPoint(0, 0);
    widget->note.clear();
    if (picture.data_ && picture.data_->loadedFromFile) {
        shownPath_ = picture.data_->path;
        shown_ = picture.data_->file;
    }
    // The drawing set as the picture (as auto-size ends) already shows just
    // that: drawn again, it would take a second screenful of memory.
    const bool drawingItself = picture.data_ && !widget->drawing.isNull() &&
                               picture.data_->image.constBits() == widget->drawing.constBits() &&
                               widget->drawing.size() == widget->InnerDevice();
    if (widget->autoRedraw && !drawingItself)
        widget->ResetDrawingLater();
    widget->update();
}

PixelPoint PictureBox::PicturePlace() const
{
    const QPoint place = WidgetOf(d)->place;
    return {double(place.x()), double(place.y())};
}

void PictureBox::SetPicturePlace(PixelPoint topLeft)
{
    WidgetOf(d)->MoveTo(QPoint(int(std::lround(topLeft.x)), int(std::lround(topLeft.y))));
}

void PictureBox::SetDragToPan(bool on)
{
    PictureWidget* widget = WidgetOf(d);
    widget->dragToPan = on;
    if (!on)
        widget->dragFrom.reset();
    widget->ShowDragCursor();
}

bool PictureBox::DragToPan() const { return WidgetOf(d)->dragToPan; }

std::optional<PixelPoint> PictureBox::Pointer() const
{
    const PictureWidget* widget = WidgetOf(d);
    if (!widget->pointer || !widget->contentsRect().contains(widget->pointer->toPoint()))
        return std::nullopt;
    const QPointF inner = (*widget->pointer - QPointF(widget->contentsRect().topLeft())) * widget->Scale();
    return PixelPoint{inner.x(), inner.y()};
}

Picture PictureBox::Image() const
{
    PictureWidget* widget = WidgetOf(d);
    widget->DrawingUpToDate();
    QImage pixels = widget->drawing;
    pixels.setDevicePixelRatio(1); // a picture's pixels are its own
    return PictureOf(std::move(pixels));
}

void PictureBox::ClearDrawing()
{
    PictureWidget* widget = WidgetOf(d);
    widget->ClearDrawing();
    widget->update();
}

std::string PictureBox::Tag() const { return tag_; }
void PictureBox::SetTag(const std::string& tag) { tag_ = tag; }

std::optional<files::FileIdentity> PictureBox::TagIdentity() const
{
    return shownPath_ == tag_ ? shown_ : std::nullopt;
}

int PictureBox::ScaleMode() const { return scaleMode_; }
void PictureBox::SetScaleMode(int mode) { scaleMode_ = mode; }

int PictureBox::InnerWidthPixels() const { return WidgetOf(d)->Inner().width(); }
int PictureBox::InnerHeightPixels() const { return WidgetOf(d)->Inner().height(); }

double PictureBox::ScaleWidth() const { return ScaleWidthIn(scaleMode_); }
double PictureBox::ScaleHeight() const { return ScaleHeightIn(scaleMode_); }

double PictureBox::ScaleWidthIn(int mode) const
{
    const PictureWidget* widget = WidgetOf(d);
    return mode == vbPixels ? widget->InnerDevice().width() : widget->Inner().width() * Screen::TwipsPerPixelX();
}

double PictureBox::ScaleHeightIn(int mode) const
{
    const PictureWidget* widget = WidgetOf(d);
    return mode == vbPixels ? widget->InnerDevice().height() : widget->Inner().height() * Screen::TwipsPerPixelY();
}

bool PictureBox::AutoRedraw() const { return WidgetOf(d)->autoRedraw; }

void PictureBox::SetAutoRedraw(bool on)
{
    PictureWidget* widget = WidgetOf(d);
    if (widget->autoRedraw == on)
        return;
    widget->autoRedraw = on;
    if (on)
        widget->ResetDrawing();
    widget->update();
}

bool PictureBox::PaintPicture(const Picture& picture, double dx, double dy, double dw, double dh,
                              double sx, double sy, double sw, double sh)
{
    const DataPtr& data = picture.data_;
    if (!data || data->image.isNull() || sw == 0 || sh == 0)
        return false;
    PictureWidget* widget = WidgetOf(d);
    // Pixels are the screen's own; the drawing's painter counts in the layer's
    // pixels, which twips are made of.
    const double kx = scaleMode_ == vbPixels ? 1.0 : 1.0 / Screen::TwipsPerPixelX();
    const double ky = scaleMode_ == vbPixels ? 1.0 : 1.0 / Screen::TwipsPerPixelY();
    const double tx = scaleMode_ == vbPixels ? 1.0 / widget->Scale() : kx;
    const double ty = scaleMode_ == vbPixels ? 1.0 / widget->Scale() : ky;
    // The source is in the picture's own pixels; the data may hold it at another scale.
    const double fx = double(data->image.width()) / data->covers.width();
    const double fy = double(data->image.height()) / data->covers.height();
    const QRectF source((sx * kx - data->covers.x()) * fx, (sy * ky - data->covers.y()) * fy, sw * kx * fx, sh * ky * fy);
    const QRectF target(dx * tx, dy * ty, dw * tx, dh * ty);

    if (widget->drawing.size() != widget->InnerDevice())
        widget->ResetDrawing();
    widget->DrawingUpToDate();
    QPainter painter(&widget->drawing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, data->image, source);
    widget->update();
    return true;
}

void PictureBox::Print(const std::string& text)
{
    PictureWidget* widget = WidgetOf(d);
    widget->note = ToQt(text);
    widget->update();
}

std::string PictureBox::PrintedText() const { return FromQt(WidgetOf(d)->note); }

void PictureBox::ShowOverlayLine(const std::string& text, int milliseconds)
{
    PictureWidget* widget = WidgetOf(d);
    widget->overlay = ToQt(text);
    widget->overlayTimer.start(milliseconds);
    widget->update();
}

void PictureBox::ClearOverlayLine()
{
    PictureWidget* widget = WidgetOf(d);
    widget->overlayTimer.stop();
    if (widget->overlay.isEmpty())
        return;
    widget->overlay.clear();
    widget->update();
}

void PictureBox::ShowPanel(const std::vector<std::string>& lines)
{
    PictureWidget* widget = WidgetOf(d);
    widget->panel.clear();
    for (const std::string& line : lines)
        widget->panel.push_back(ToQt(line));
    widget->update();
}

void PictureBox::ClosePanel()
{
    PictureWidget* widget = WidgetOf(d);
    if (widget->panel.isEmpty())
        return;
    widget->panel.clear();
    widget->update();
}

std::vector<std::string> PictureBox::PanelLines() const
{
    std::vector<std::string> lines;
    for (const QString& line : WidgetOf(d)->panel)
        lines.push_back(FromQt(line));
    return lines;
}

std::string PictureBox::OverlayLine() const { return FromQt(WidgetOf(d)->overlay); }

} // namespace toolkit
