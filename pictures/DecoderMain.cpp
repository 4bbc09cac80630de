// sorvane-decoder: decodes the pictures the program hands it, confined to
// the file it is given, so that a file that crashes a decoder takes down
// only this process.

#include "pictures/DecoderHelpers.h"
#include "pictures/PictureFile.h"

int main(int argc, char** argv)
{
    return pictures::RunDecoderHelper(argc, argv, [](int fd, std::uint64_t size, const pictures::PictureRequest& request,
                                                     const pictures::EarlyPictures* early) {
        return pictures::LoadOpenPicture(fd, size, request, early);
    }, pictures::PrepareDecoders);
}
