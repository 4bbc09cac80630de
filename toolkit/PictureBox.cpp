#include "toolkit/PictureBox.h"

#include "pictures/PictureFile.h"
#include "pictures/ReadAhead.h"
#include "toolkit/Twips.h"
#include "toolkit/detail/Native.h"
#include "toolkit/detail/PictureSteps.h"

#include <QFrame>
#include <QPainter>

namespace toolkit {

using pictures::PictureLoad;
using pictures::PictureRequest;
using pictures::StartReadAhead;
using pictures::TakeReadAhead;

struct PictureData {
    QImage image;  ///< what was decoded
    QRect covers;  ///< the part of the picture, in its own pixels, that image holds
    QSize ownSize; ///< the whole picture's own size in pixels
    std::string error;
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

// A load for a box: the newest picture of a decode under way for just this,
// else the read-ahead, else a fresh decode; any other decode under way is dropped.
static Picture Load(const std::string& path, const PictureRequest& request, const PictureBox& box)
{
    std::optional<PictureLoad> ready = TakePendingPicture(path, request, box);
    if (!ready)
        DropSteps(box);
    if (path.empty())
        return {};
    if (!ready)
        ready = TakeReadAhead(path, request);
    PictureLoad loaded = ready ? std::move(*ready) : LoadInSteps(path, request, box);
    auto data = std::make_shared<PictureData>();
    data->error = loaded.error;
    if (loaded.ok() && !loaded.image.isNull()) {
        data->ownSize = loaded.ownSize.isValid() ? loaded.ownSize : loaded.image.size();
        data->covers = loaded.part.isValid() ? loaded.part : QRect(QPoint(0, 0), loaded.image.size());
        data->image = std::move(loaded.image);
    }
    return MakePicture(std::move(data));
}

static PictureRequest ToShowIn(const PictureBox& box)
{
    return {PictureRequest::Fit::Clip, QSize(box.InnerWidthPixels(), box.InnerHeightPixels())};
}

static PictureRequest ToStretchOver(const PictureBox& box)
{
    return {PictureRequest::Fit::Scale, QSize(box.InnerWidthPixels(), box.InnerHeightPixels())};
}

Picture LoadPictureToShowIn(const std::string& path, const PictureBox& box) { return Load(path, ToShowIn(box), box); }
Picture LoadPictureToStretchOver(const std::string& path, const PictureBox& box) { return Load(path, ToStretchOver(box), box); }
void ReadAheadToShowIn(const std::string& path, const PictureBox& box) { StartReadAhead(path, ToShowIn(box)); }
void ReadAheadToStretchOver(const std::string& path, const PictureBox& box) { StartReadAhead(path, ToStretchOver(box)); }

// --- the widget -------------------------------------------------------------

namespace {

using DataPtr = std::shared_ptr<const PictureData>;

// A picture shows at its own size from the top-left corner.
void DrawAtOwnSize(QPainter& painter, const DataPtr& data)
{
    if (data && !data->image.isNull())
        painter.drawImage(data->covers, data->image);
}

class PictureWidget : public QFrame {
public:
    PictureWidget()
    {
        setFrameStyle(QFrame::Panel | QFrame::Sunken);
        setLineWidth(2);
        setFocusPolicy(Qt::StrongFocus);
    }

    DataPtr picture;
    QImage drawing; // the persistent drawing while AutoRedraw is on
    bool autoRedraw = false;
    QString note;

    QSize Inner() const { return contentsRect().size().expandedTo(QSize(0, 0)); }

    void ResetDrawing()
    {
        drawing = QImage(Inner(), QImage::Format_RGB32);
        drawing.fill(palette().color(QPalette::Window));
        QPainter painter(&drawing);
        DrawAtOwnSize(painter, picture);
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QFrame::resizeEvent(event);
        if (autoRedraw)
            ResetDrawing();
    }

    void paintEvent(QPaintEvent* event) override
    {
        QFrame::paintEvent(event);
        QPainter painter(this);
        painter.setClipRect(contentsRect());
        painter.translate(contentsRect().topLeft());
        if (autoRedraw && !drawing.isNull())
            painter.drawImage(0, 0, drawing);
        else
            DrawAtOwnSize(painter, picture);
        if (!note.isEmpty()) {
            painter.setPen(palette().color(QPalette::WindowText));
            painter.drawText(QRect(QPoint(4, 4), Inner()), Qt::AlignLeft | Qt::AlignTop, note);
        }
    }
};

PictureWidget* WidgetOf(const std::unique_ptr<ControlImpl>& d) { return static_cast<PictureWidget*>(d->widget.data()); }

} // namespace

PictureBox::PictureBox() : Control(new PictureWidget) {}

Picture PictureBox::GetPicture() const { return MakePicture(WidgetOf(d)->picture); }

void PictureBox::SetPicture(const Picture& picture)
{
    PictureWidget* widget = WidgetOf(d);
    widget->picture = picture.data_;
    widget->note.clear();
    if (widget->autoRedraw)
        widget->ResetDrawing();
    widget->update();
}

Picture PictureBox::Image() const
{
    PictureWidget* widget = WidgetOf(d);
    if (widget->drawing.isNull())
        widget->ResetDrawing();
    return PictureOf(widget->drawing);
}

std::string PictureBox::Tag() const { return tag_; }
void PictureBox::SetTag(const std::string& tag) { tag_ = tag; }

int PictureBox::ScaleMode() const { return scaleMode_; }
void PictureBox::SetScaleMode(int mode) { scaleMode_ = mode; }

int PictureBox::InnerWidthPixels() const { return WidgetOf(d)->Inner().width(); }
int PictureBox::InnerHeightPixels() const { return WidgetOf(d)->Inner().height(); }

double PictureBox::ScaleWidth() const
{
    return scaleMode_ == vbPixels ? InnerWidthPixels() : InnerWidthPixels() * Screen::TwipsPerPixelX();
}

double PictureBox::ScaleHeight() const
{
    return scaleMode_ == vbPixels ? InnerHeightPixels() : InnerHeightPixels() * Screen::TwipsPerPixelY();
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
    const double kx = scaleMode_ == vbPixels ? 1.0 : 1.0 / Screen::TwipsPerPixelX();
    const double ky = scaleMode_ == vbPixels ? 1.0 : 1.0 / Screen::TwipsPerPixelY();
    // The source is in the picture's own pixels; the data may hold it at another scale.
    const double fx = double(data->image.width()) / data->covers.width();
    const double fy = double(data->image.height()) / data->covers.height();
    const QRectF source((sx * kx - data->covers.x()) * fx, (sy * ky - data->covers.y()) * fy, sw * kx * fx, sh * ky * fy);
    const QRectF target(dx * kx, dy * ky, dw * kx, dh * ky);

    PictureWidget* widget = WidgetOf(d);
    if (widget->drawing.isNull() || widget->drawing.size() != widget->Inner())
        widget->ResetDrawing();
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

} // namespace toolkit
