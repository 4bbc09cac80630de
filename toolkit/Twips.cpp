/*
 * Converts twips to whole pixels at the primary screen's logical resolution, taking 96 dots per
 * inch when there is no screen.
 */
#include "toolkit/Twips.h"

#include <QGuiApplication>
#include <QScreen>

#include <cmath>

namespace toolkit {

// At 96 dots per inch this gives 15, so 120 twips make 8 pixels; a zero or negative resolution
// gives 15 too.
static double TwipsPerPixel(double dotsPerInch)
{
    return dotsPerInch > 0 ? 1440.0 / dotsPerInch : 15.0;
}

double Screen::TwipsPerPixelX()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    return TwipsPerPixel(screen ? screen->logicalDotsPerInchX() : 96.0);
}

double Screen::TwipsPerPixelY()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    return TwipsPerPixel(screen ? screen->logicalDotsPerInchY() : 96.0);
}

int PixelsX(double twips) { return int(std::lround(twips / Screen::TwipsPerPixelX())); }
int PixelsY(double twips) { return int(std::lround(twips / Screen::TwipsPerPixelY())); }

} // namespace toolkit
