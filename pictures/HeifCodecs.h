#pragma once
// libheif's HEVC and AV1 decoders again, through libde265 and dav1d, but with
// worker threads inside one picture: libheif's own decode a single HEVC frame
// on one thread, and set dav1d up for a stream of frames a still does not have.
// Asked to, they hand RGB planes converted on those threads, where libheif
// would convert on one.

#include "pictures/PlaneConversion.h"

#include <QSize>

#include <cstdint>
#include <optional>

namespace pictures {

/// Registers the threaded decoders with libheif, above its own, once per
/// process; false when libheif refused them and its own decode instead.
/// Call after heif_init.
bool RegisterHeifCodecs();

/// The decoders' names for heif_decoding_options::decoder_id: ours, and
/// libheif's own that they stand in for.
inline constexpr char kThreadedHevcId[] = "sorvane-libde265";
inline constexpr char kThreadedAv1Id[] = "sorvane-dav1d";
inline constexpr char kLibheifHevcId[] = "libde265";
inline constexpr char kLibheifAv1Id[] = "dav1d";

/// Worker threads a decode may use: the cores this process may run on, capped.
int HeifDecodeThreads();

/// Address space one decode's worker threads take beyond the picture
/// (their stacks), for its reservation.
std::uint64_t HeifThreadBytes(int threads);

/// While alive, decoders the calling thread creates use threads workers;
/// those libheif creates on its own threads (a grid's tiles, decoded side by
/// side) use none, so that the two kinds of parallelism do not multiply.
class HeifThreadsOnThisThread {
public:
    explicit HeifThreadsOnThisThread(int threads);
    ~HeifThreadsOnThisThread();
    HeifThreadsOnThisThread(const HeifThreadsOnThisThread&) = delete;
    HeifThreadsOnThisThread& operator=(const HeifThreadsOnThisThread&) = delete;

private:
    int before_;
};

/// While alive, the decoders the calling thread runs hand an 8-bit colour
/// picture as RGB planes (heif_colorspace_RGB, heif_chroma_444), converted
/// on the thread's workers with matrix, or with the coded stream's own when
/// matrix is nullopt, so that libheif has nothing left to convert; what they
/// cannot convert comes as decoded. A frame of size frame has only its top
/// rows converted, when rows is above 0: the rest of its planes stays as
/// allocated, for a caller that reads no further.
class HeifRgbOnThisThread {
public:
    explicit HeifRgbOnThisThread(std::optional<YCbCrMatrix> matrix, QSize frame = {}, int rows = 0);
    ~HeifRgbOnThisThread();
    HeifRgbOnThisThread(const HeifRgbOnThisThread&) = delete;
    HeifRgbOnThisThread& operator=(const HeifRgbOnThisThread&) = delete;

private:
    bool wasWanted_;
    std::optional<YCbCrMatrix> wasMatrix_;
    QSize wasFrame_;
    int wasRows_;
};

} // namespace pictures
