#pragma once
// Private to the layer: what stands behind a control, and text conversions.

#include <QPointer>
#include <QString>
#include <QWidget>

#include <string>

namespace toolkit {

/// One coordinate of a control: the last twips value set, and the pixels it
/// gave, so that reading back gives what was set while the pixels still agree.
struct TwipsValue {
    double twips = 0;
    int pixels = 0;
    bool set = false;

    double Read(int currentPixels, double twipsPerPixel) const
    {
        return set && pixels == currentPixels ? twips : currentPixels * twipsPerPixel;
    }
    void Remember(double value, int px)
    {
        twips = value;
        pixels = px;
        set = true;
    }
};

struct ControlImpl {
    QPointer<QWidget> widget;
    TwipsValue left, top, width, height;
};

inline QString ToQt(const std::string& text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }
inline std::string FromQt(const QString& text) { return text.toUtf8().toStdString(); }

} // namespace toolkit
