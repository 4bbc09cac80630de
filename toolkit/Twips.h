#pragma once
// The one place where twips (1/1440 inch) meet pixels.

namespace toolkit {

/// The primary screen's twips per pixel: 1440 / its logical dots per inch.
struct Screen {
    static double TwipsPerPixelX();
    static double TwipsPerPixelY();
};

/// Twips to whole pixels, rounded to the nearest.
int PixelsX(double twips);
int PixelsY(double twips);

} // namespace toolkit
