#pragma once
// What the JPEG decoders share (internal to sorvane_pictures): one error
// manager, one bounded source, one count of the work, one reading of the
// metadata, one reckoning of the budget and one way of reading rows out, so
// that a decode in one go and a decode in steps meet the same limits and
// fail with the same reasons.
//
// Order of use: InstallHandlers, then setjmp(err.jump), then Create,
// InstallSource (or a memory source), ReadOrientation, jpeg_read_header,
// CheckFrame, ChooseOutput, Reserve, jpeg_start_decompress, StartOutput and
// ReadRegion for each pass. Only plain data may live in the frames between
// the setjmp and a libjpeg call.

#include "pictures/DecodeBudget.h"
#include "pictures/PictureRequest.h"

#include <QImage>
#include <QRect>
#include <QSize>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <functional>

#include <jpeglib.h>

namespace pictures::jpeg {

// libjpeg's errors end in a longjmp to jump, with the reason in message.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    const char* message; // the reason, when we know better than libjpeg's code
};

// The work of the scans as the decoder meets them, and the abandon flag
// polled: the bound holds whatever the walk over the file before missed.
struct Progress {
    jpeg_progress_mgr pub;
    int scan;
    std::uint64_t work;
    std::uint64_t allowed;
    bool (*tick)(void*); // unless null, asked at each report; false abandons the decode
    void* tickData;
};

// Before the setjmp: cinfo's errors go to err, its progress to progress.
void InstallHandlers(j_decompress_ptr cinfo, ErrorManager* err, Progress* progress);

// After the setjmp: creating the decoder may fail already.
void Create(j_decompress_ptr cinfo, Progress* progress);

// Fails the decode with why.
[[noreturn]] void Fail(j_decompress_ptr cinfo, const char* why);

// Calls the progress monitor: between steps that libjpeg itself does not
// report (jpeg_consume_input).
void ReportProgress(j_decompress_ptr cinfo);

// Reads fd from its current offset (its start, for CheckFrame's walk) in
// chunks, so memory stays flat whatever the file's size; reading stops at
// the metadata's room until the frame header says more.
void InstallSource(j_decompress_ptr cinfo, int fd);

// The orientation from the first Exif APP1; nothing of any APP1 is kept.
struct Metadata {
    bool found;
    int orientation;
};
void ReadOrientation(j_decompress_ptr cinfo, Metadata* metadata);

// After jpeg_read_header: refuses a frame too large to show, bounds the work
// of its scans and, for a file (fd of InstallSource, else -1), how far its
// data may reach; a progressive file's scans are walked and counted before
// any is decoded. The reason it fails, or nullptr.
const char* CheckFrame(j_decompress_ptr cinfo, int fd);

// How a pass reads the picture out: the same for every pass of a decode.
struct Output {
    int orientation;
    QRect part;   // of the upright picture, own-size pixels
    QRect region; // of the stored frame, output pixels
    QSize size;   // of the image: region upright
    QImage::Format format;
    int bytesPerPixel;
    bool cmyk;
    JDIMENSION cropX;
    JDIMENSION cropWidth;
    JSAMPARRAY strip;
};

// The least M of M/8 (1 to 8) whose output of stored is not smaller than
// need in either direction; 8 when the picture itself is smaller.
int ChooseScale(QSize stored, QSize need);

// Before jpeg_start_decompress: the colours (as Qt's reader decodes, so that
// results match it), the DCT scale and the region that request asks for of
// the picture turned by orientation.
void ChooseOutput(j_decompress_ptr cinfo, const PictureRequest& request, int orientation, Output* out);

// The bytes of one image of out.
std::uint64_t ImageBytes(const Output& out);

// Whether images bytes fit in the budget beside the decoder's working
// memory (all coefficients when they are held whole) at all.
bool Fits(j_decompress_ptr cinfo, std::uint64_t images);

// Reserves images bytes and the working memory from the process's budget
// into reservation, and caps libjpeg's own memory to that working memory.
// The reason it fails, or nullptr.
const char* Reserve(j_decompress_ptr cinfo, std::uint64_t images, DecodeReservation* reservation);

// After jpeg_start_decompress: crops the columns to the region (one iMCU
// beyond it each side, because the upsampler treats the crop edge as the
// picture's edge) and allocates the rows the region is read through.
void StartOutput(j_decompress_ptr cinfo, Output* out);

// Reads the region's rows of the current pass into image (of out's size and
// format), upright. False when wanted (unless null) says to stop.
bool ReadRegion(j_decompress_ptr cinfo, const Output& out, QImage* image, const std::function<bool()>* wanted);

// As ReadRegion, only the region's rows [first, last) of the stored frame,
// from a decode whose row 0 is the frame's row shift (a band of it).
bool ReadRows(j_decompress_ptr cinfo, const Output& out, QImage* image, int first, int last, int shift,
              const std::function<bool()>* wanted);

// The working memory Reserve counts for one decoder of cinfo's frame.
std::uint64_t DecoderBytes(j_decompress_ptr cinfo);

// For InstallSource's decoders: the offset in the file of the first byte
// read, and how many bytes from there CheckFrame lets the reading reach.
bool SourceSpan(j_decompress_ptr cinfo, std::int64_t* start, std::uint64_t* bytes);

// For the decode in steps: a decode as DecodeJpeg's on fd, with started
// called (on the calling thread) once the frame is accepted and its budget
// held, before any data is decoded, tick at each progress report and
// finished once the picture is in, its budget still held.
struct Hooks {
    void (*started)(void* data, j_decompress_ptr cinfo, const Output& out, QSize ownSize);
    bool (*tick)(void* data);
    void (*finished)(void* data);
    void* data;
};
PictureLoad DecodeWithHooks(int fd, const PictureRequest& request, const Hooks& hooks);

} // namespace pictures::jpeg
