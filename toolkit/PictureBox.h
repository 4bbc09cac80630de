#pragma once
// Pictures and the picture box. A picture's Width and Height are in
// hundredths of a millimetre, 26.46 to the pixel.

#include "files/FileIdentity.h"
#include "toolkit/Controls.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace toolkit {

struct PictureData;
struct PendingLoad;
class PictureBox;

/// A loaded picture, cheap to copy. It may hold a reduced copy of the file's
/// picture, but always reports the picture's own size.
class Picture {
public:
    Picture();
    bool Empty() const;
    double Width() const;
    double Height() const;
    /// Why the load failed ("not a picture this program reads"); empty when it did not.
    std::string LoadError() const;
    /// The file's pixels are still being decoded: the picture is empty until
    /// its box's Refined says they are in.
    bool Pending() const;

private:
    friend class PictureBox;
    friend struct BoxLoads;
    friend Picture MakePicture(std::shared_ptr<const PictureData>);
    std::shared_ptr<const PictureData> data_;
};

/// Enough of path to show it at its own size in box, from the top-left corner;
/// an empty path gives an empty picture. Never waits for the disk or a
/// decode: unless a finished result is in memory, the picture is Pending,
/// decoded off the window's thread, and box's Refined is raised when it is
/// in; the same load for box then gives it. A result from memory shows at
/// once; a worker then looks at the file, and should it have changed, the
/// fresh picture comes through Refined. Any other load for box gives up what
/// it left pending.
Picture LoadPictureToShowIn(const std::string& path, const PictureBox& box);
/// Enough of path to stretch the whole picture over box's inner area; as LoadPictureToShowIn.
Picture LoadPictureToStretchOver(const std::string& path, const PictureBox& box);
// Both may give a coarse picture of a large progressive JPEG first: see PictureBox::Refined.

/// The whole picture of path at its own size, one of its pixels to one of the
/// screen, for a zoom; as LoadPictureToShowIn.
Picture LoadPictureAtOwnSize(const std::string& path, const PictureBox& box);

/// Keeps paths decoded ahead on idle cores, the most wanted first, as
/// LoadPictureToShowIn(path, box) would load them now, so that a later load
/// of just that is ready at once. Replaces what was wanted before: a decode
/// no longer wanted is given up.
void ReadAheadToShowIn(const std::vector<std::string>& paths, const PictureBox& box);
/// The same, as LoadPictureToStretchOver(path, box) would load them.
void ReadAheadToStretchOver(const std::vector<std::string>& paths, const PictureBox& box);
/// The same, as LoadPictureAtOwnSize(path, box) would load them.
void ReadAheadAtOwnSize(const std::vector<std::string>& paths, const PictureBox& box);

/// A point of the box's inner area, in the screen's own pixels from its top-left corner.
struct PixelPoint {
    double x = 0;
    double y = 0;
};

enum ScaleModes { vbTwips = 1, vbPixels = 3 };

class PictureBox : public Control {
public:
    PictureBox();
    ~PictureBox() override;

    Picture GetPicture() const;
    /// Shows picture at its own size from the top-left corner, clearing any drawing.
    void SetPicture(const Picture& picture);
    /// Where the picture's top-left corner stands in the inner area; SetPicture puts it at 0, 0.
    PixelPoint PicturePlace() const;
    /// Moves the picture, in whole pixels: one larger than the box along a
    /// side is kept covering it, a smaller one is centred along that side.
    void SetPicturePlace(PixelPoint topLeft);
    /// While on, dragging with the left button moves the picture along, as
    /// SetPicturePlace does, and Panned follows each move.
    void SetDragToPan(bool on);
    bool DragToPan() const;
    /// Where the pointer is over the inner area; nullopt when it is elsewhere.
    std::optional<PixelPoint> Pointer() const;
    /// The persistent drawing, when AutoRedraw is on, in the screen's own pixels.
    Picture Image() const;
    /// Clears the persistent drawing to the box's background, the picture left out.
    void ClearDrawing();

    std::string Tag() const;
    void SetTag(const std::string& tag);
    /// The identity the file named by Tag had when its picture was loaded and
    /// set here; nullopt when no picture of that file was set or there was no
    /// file, or while its pixels are still to come. Pixels served from memory
    /// give the identity they were read from. A file that changed while it
    /// loaded matches no file.
    std::optional<files::FileIdentity> TagIdentity() const;

    int ScaleMode() const;
    void SetScaleMode(int mode);
    /// The inner area, in the scale mode's units. Pixels are the screen's own:
    /// at a screen scale of 2 there are two to each pixel that twips count.
    double ScaleWidth() const;
    double ScaleHeight() const;
    double ScaleWidthIn(int mode) const;
    double ScaleHeightIn(int mode) const;
    bool AutoRedraw() const;
    void SetAutoRedraw(bool on);

    /// Draws the source rectangle of picture onto the destination rectangle,
    /// stretched. False when there is nothing to draw.
    bool PaintPicture(const Picture& picture, double dx, double dy, double dw, double dh,
                      double sx, double sy, double sw, double sh);
    /// Writes one line of text at the top-left corner, held until the picture is next set.
    void Print(const std::string& text);
    std::string PrintedText() const;

    /// One line over the foot of the box, above whatever it shows and never
    /// part of its picture or drawing. It goes after milliseconds, or sooner
    /// at ClearOverlayLine.
    void ShowOverlayLine(const std::string& text, int milliseconds = 2000);
    void ClearOverlayLine();
    std::string OverlayLine() const;

    /// A panel of lines over the middle of the box, above the picture and the
    /// line, never part of its picture or drawing, until ClosePanel.
    void ShowPanel(const std::vector<std::string>& lines);
    void ClosePanel();
    std::vector<std::string> PanelLines() const;

    /// The inner area in the pixels that twips count (not the screen's own at a scale above 1).
    int InnerWidthPixels() const;
    int InnerHeightPixels() const;

    /// Paints the box now, not once the events waiting before it are handled.
    void Refresh();

    /// The pixels of the file last loaded for this box are in, or a sharper
    /// picture of it, the full one last. Raised from the event loop; the same
    /// load (same file, same box size and kind) for this box again gives them.
    /// Any other load for the box drops what is still to come.
    std::function<void()> Refined;
    /// A double-click with the left button; Pointer() says where.
    std::function<void()> DblClick;
    /// A drag moved the picture.
    std::function<void()> Panned;

private:
    friend struct BoxLoads;

    std::string tag_;
    std::string shownPath_; // the file the picture last set was loaded from
    std::optional<files::FileIdentity> shown_;
    int scaleMode_ = vbTwips;
    mutable std::shared_ptr<PendingLoad> pending_; // the load whose pixels are still to come
};

namespace testing {
/// True while a load for box waits for its pixels, or for the worker's look
/// at the file behind pixels served from memory.
bool LoadPending(const PictureBox& box);
} // namespace testing

} // namespace toolkit
