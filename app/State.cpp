#include "app/State.h"

#include "toolkit/Error.h"

#include <limits>

std::int16_t PictureIndex = 0;
std::string PicturePath;

std::int16_t ToIndex(int value)
{
    if (value < std::numeric_limits<std::int16_t>::min() || value > std::numeric_limits<std::int16_t>::max())
        throw toolkit::Error("Overflow");
    return std::int16_t(value);
}

void ResetState()
{
    PictureIndex = 0;
    PicturePath.clear();
}
