/*
 * Holds the step position and path, and makes the shared picture list on first use; a reset
 * destroys it, so earlier references to it end.
 */
#include "app/State.h"

#include "toolkit/Application.h"

#include <memory>

std::int32_t PictureIndex = -1;
std::string PicturePath;

static std::unique_ptr<run::PictureList>& List()
{
    static std::unique_ptr<run::PictureList> list;
    return list;
}

run::PictureList& ThePictureList()
{
    if (!List())
        List() = std::make_unique<run::PictureList>(toolkit::PostToWindow, run::FileSystem());
    return *List();
}

void ResetState()
{
    PictureIndex = -1;
    PicturePath.clear();
    List().reset();
}
