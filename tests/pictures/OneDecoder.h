#pragma once
// One libjpeg decoder through the program's own colours, scale and region:
// what the JPEG decoder's quicker ways must give, pixel for pixel.

#include "pictures/JpegCommon.h"
#include "pictures/PictureRequest.h"

#include <QImage>

#include <csetjmp>
#include <string>

#include <jpeglib.h>

namespace onedecoder {

// A decoder with the program's handlers, handed to run (whose own frame
// holds the setjmp) and then destroyed.
template <class Run>
void WithDecoder(const Run& run)
{
    jpeg_decompress_struct cinfo;
    pictures::jpeg::ErrorManager err;
    pictures::jpeg::Progress progress;
    pictures::jpeg::InstallHandlers(&cinfo, &err, &progress);
    run(&cinfo, &err, &progress);
    jpeg_destroy_decompress(&cinfo);
}

// The header read and the output chosen as the decoder does; called under
// the caller's setjmp.
inline pictures::jpeg::Output Begin(j_decompress_ptr cinfo, pictures::jpeg::Progress* progress,
                                    const std::string* bytes, const pictures::PictureRequest* request)
{
    namespace jpeg = pictures::jpeg;
    jpeg::Create(cinfo, progress);
    jpeg_mem_src(cinfo, reinterpret_cast<const unsigned char*>(bytes->data()), static_cast<unsigned long>(bytes->size()));
    jpeg::Metadata metadata;
    jpeg::ReadOrientation(cinfo, &metadata);
    jpeg_read_header(cinfo, TRUE);
    jpeg::Output out;
    jpeg::ChooseOutput(cinfo, *request, metadata.orientation, &out);
    return out;
}

inline void RunOneGo(j_decompress_ptr cinfo, pictures::jpeg::ErrorManager* err, pictures::jpeg::Progress* progress,
                     const std::string* bytes, const pictures::PictureRequest* request, QImage* image)
{
    namespace jpeg = pictures::jpeg;
    if (setjmp(err->jump))
        return;
    jpeg::Output out = Begin(cinfo, progress, bytes, request);
    QImage one(out.size, out.format);
    jpeg_start_decompress(cinfo);
    jpeg::StartOutput(cinfo, &out);
    jpeg::ReadRegion(cinfo, out, &one, nullptr);
    *image = one;
}

// A null image when libjpeg fails on the file.
inline QImage DecodeInOneGo(const std::string& bytes, const pictures::PictureRequest& request)
{
    QImage image;
    WithDecoder([&](j_decompress_ptr cinfo, pictures::jpeg::ErrorManager* err, pictures::jpeg::Progress* progress) {
        RunOneGo(cinfo, err, progress, &bytes, &request, &image);
    });
    return image;
}

} // namespace onedecoder
