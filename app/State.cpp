#include "app/State.h"

std::int32_t PictureIndex = -1;
std::string PicturePath;

void ResetState()
{
    PictureIndex = -1;
    PicturePath.clear();
}
