/*
 * Makes pictures through the process-wide maker when one is set, otherwise as an ordinary QImage,
 * where pages has no effect.
 */
#include "pictures/PictureMemory.h"

#include <atomic>

namespace pictures {

namespace {
std::atomic<PictureMaker> g_maker{nullptr};
}

void SetPictureMaker(PictureMaker maker) { g_maker = maker; }

QImage NewPicture(QSize size, QImage::Format format, Pages pages)
{
    const PictureMaker maker = g_maker.load(std::memory_order_relaxed);
    return maker ? maker(size, format, pages) : QImage(size, format);
}

} // namespace pictures
