/*
 * Gives libheif two decoder plugins, HEVC on libde265 and AV1 on dav1d, which take an item's
 * compressed bytes and hand back one picture as a heif_image. Both end in MakeDecoded, which turns
 * 8-bit YCbCr into RGB if the thread asked for it and otherwise copies the planes as they are. The
 * thread count and the RGB wish reach the callbacks through thread_local state, as their
 * signatures have no room for them. The two scope classes at the end set that state and put it
 * back, so they must be alive on the thread where the callbacks run.
 */
#include "pictures/HeifCodecs.h"

#include "pictures/PictureLimits.h"
#include "pictures/RowBands.h"

#include <algorithm>
#include <cstring>
#include <pthread.h>

#include <dav1d/dav1d.h>
#include <libde265/de265.h>
#include <libheif/heif.h>
#include <libheif/heif_plugin.h>

namespace pictures {

namespace {

// Above libheif's own (100 for libde265, 150 for dav1d), so ours are chosen.
constexpr int kPriority = 200;
// Past this, more threads mostly wait on each other within one still, and
// several helpers may decode at once.
constexpr int kMaxThreads = 8;
// No more pixels than the budget can ever hold (shown picture and planes).
constexpr unsigned kMaxFramePixels = unsigned(kMaxDecodeBytes / 12);

// 0 and 1 both mean no workers. Read when a decoder is created and again when its planes are
// converted to RGB.
thread_local int t_threads = 0;

struct RgbWanted {
    bool wanted = false;
    std::optional<YCbCrMatrix> matrix; // nullopt: the stream's
    QSize frame;                       // with rows, the frame whose top rows alone are wanted
    // 0 asks for the whole picture.
    int rows = 0;
};
thread_local RgbWanted t_rgb;

// heif_error carries a bare pointer to its message, so the messages are static and outlive the
// call.
const char kEmpty[] = "";
const char kOk[] = "Success";

heif_error Ok() { return {heif_error_Ok, heif_suberror_Unspecified, kOk}; }
heif_error PluginError(heif_suberror_code sub = heif_suberror_Unspecified)
{
    return {heif_error_Decoder_plugin_error, sub, kEmpty};
}
heif_error NoMemory() { return {heif_error_Memory_allocation_error, heif_suberror_Unspecified, kEmpty}; }

// Copies planes of bits-deep samples into a new heif_image.
struct PlaneSource {
    heif_channel channel;
    const std::uint8_t* data;
    // In bytes whatever the depth, since MakeImage adds it to a byte pointer.
    std::ptrdiff_t stride;
    int width, height;
};

// On success the caller owns *out; on failure the half-built image is released here and *out is
// left alone.
heif_error MakeImage(int width, int height, heif_colorspace space, heif_chroma chroma, int bits,
                     const PlaneSource* planes, int count, heif_image** out)
{
    heif_image* image = nullptr;
    heif_error error = heif_image_create(width, height, space, chroma, &image);
    if (error.code != heif_error_Ok)
        return error;
    // Samples deeper than 8 bits take two bytes each: a row of 100 samples at 10 bits copies 200
    // bytes.
    const std::size_t bytesPerSample = bits > 8 ? 2 : 1;
    for (int c = 0; c < count; ++c) {
        const PlaneSource& p = planes[c];
        if (!p.data || p.width <= 0 || p.height <= 0) {
            heif_image_release(image);
            return PluginError(heif_suberror_Invalid_image_size);
        }
        error = heif_image_add_plane(image, p.channel, p.width, p.height, bits);
        if (error.code != heif_error_Ok) {
            heif_image_release(image);
            return error;
        }
        int stride = 0;
        std::uint8_t* to = heif_image_get_plane(image, p.channel, &stride);
        if (!to) {
            heif_image_release(image);
            return NoMemory();
        }
        const std::size_t row = std::size_t(p.width) * bytesPerSample;
        // Row by row, because the decoder's stride and libheif's may differ.
        for (int y = 0; y < p.height; ++y)
            std::memcpy(to + std::size_t(y) * std::size_t(stride), p.data + std::ptrdiff_t(y) * p.stride, row);
    }
    *out = image;
    return Ok();
}

// Best effort: if no profile can be allocated, the picture simply goes without one.
void SetColours(heif_image* image, int primaries, int transfer, int matrix, bool fullRange)
{
    heif_color_profile_nclx* nclx = heif_nclx_color_profile_alloc();
    if (!nclx)
        return;
    // Values libheif does not know stay at its defaults, as its own decoders leave them.
    (void)heif_nclx_color_profile_set_color_primaries(nclx, std::uint16_t(primaries));
    (void)heif_nclx_color_profile_set_transfer_characteristics(nclx, std::uint16_t(transfer));
    (void)heif_nclx_color_profile_set_matrix_coefficients(nclx, std::uint16_t(matrix));
    nclx->full_range_flag = fullRange;
    heif_image_set_nclx_color_profile(image, nclx);
    // The image has its own copy by now.
    heif_nclx_color_profile_free(nclx);
}

// What the coded stream says of its colours.
struct StreamColours {
    int primaries, transfer, matrix;
    bool fullRange;
};

// 8-bit YCbCr planes as RGB planes, when this thread wants them and a matrix is known.
bool MakeRgb(int width, int height, heif_chroma chroma, int bits, const PlaneSource* planes, int count,
             const StreamColours* colours, heif_image** out, heif_error* error)
{
    // False means nothing was made and the caller should copy the planes instead. True means the
    // request was dealt with here, and *error says whether it worked.
    if (!t_rgb.wanted || bits != 8 || count != 3 || chroma == heif_chroma_monochrome)
        return false;
    // Without the stream's colours, libheif's default: BT.601 in full range.
    const std::optional<YCbCrMatrix> matrix =
        t_rgb.matrix ? t_rgb.matrix : colours ? MatrixFor(colours->matrix, colours->fullRange) : MatrixFor(2, true);
    // No matrix for what the stream names: the planes stay YCbCr.
    if (!matrix)
        return false;
    YCbCrPlanes in;
    in.y = planes[0].data;
    in.cb = planes[1].data;
    in.cr = planes[2].data;
    in.yStride = planes[0].stride;
    in.cbStride = planes[1].stride;
    in.crStride = planes[2].stride;
    in.width = width;
    in.height = height;
    // 4:2:0 halves the chroma both ways, 4:2:2 only across, 4:4:4 not at all.
    in.shiftX = chroma == heif_chroma_444 ? 0 : 1;
    in.shiftY = chroma == heif_chroma_420 ? 1 : 0;
    // ConvertToRgb is told one size and the shifts, not each plane's own size, so planes that
    // disagree are turned away first. Chroma rounds up: a width of 5 with shiftX 1 needs (5 + 1)
    // >> 1 = 3 samples.
    const bool fits = in.y && in.cb && in.cr && planes[0].width == width && planes[0].height == height
        && planes[1].width == (width + in.shiftX) >> in.shiftX && planes[1].height == (height + in.shiftY) >> in.shiftY
        && planes[2].width == planes[1].width && planes[2].height == planes[1].height;
    if (!fits)
        return false;
    heif_image* image = nullptr;
    *error = heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_444, &image);
    if (error->code != heif_error_Ok)
        return true;
    RgbPlanes rgb;
    rgb.width = width;
    rgb.height = height;
    // Pointers to the fields of rgb, so that one loop can add the three planes and fill in where
    // each lies.
    std::uint8_t** to[3] = {&rgb.r, &rgb.g, &rgb.b};
    std::ptrdiff_t* strides[3] = {&rgb.rStride, &rgb.gStride, &rgb.bStride};
    const heif_channel channels[3] = {heif_channel_R, heif_channel_G, heif_channel_B};
    for (int c = 0; c < 3; ++c) {
        *error = heif_image_add_plane(image, channels[c], width, height, 8);
        int stride = 0;
        if (error->code == heif_error_Ok && !(*to[c] = heif_image_get_plane(image, channels[c], &stride)))
            *error = NoMemory();
        if (error->code != heif_error_Ok) {
            heif_image_release(image);
            return true;
        }
        *strides[c] = stride;
    }
    // Only a picture of exactly the frame's size is cut short. With a frame of 4000x3000 and 500
    // rows, a 4000x3000 picture has 500 rows converted, while one of 512x512 has all 512.
    const bool topOnly = t_rgb.rows > 0 && QSize(width, height) == t_rgb.frame;
    ConvertToRgb(in, *matrix, rgb, topOnly ? t_rgb.rows : height, t_threads);
    *out = image;
    *error = Ok();
    return true;
}

// The decoder's planes as libheif is handed them: see HeifRgbOnThisThread.
heif_error MakeDecoded(int width, int height, heif_colorspace space, heif_chroma chroma, int bits,
                       const PlaneSource* planes, int count, const StreamColours* colours, heif_image** out)
{
    // Stays Ok when MakeRgb declines, and the plain copy then sets it.
    heif_error error = Ok();
    if (!(space == heif_colorspace_YCbCr && MakeRgb(width, height, chroma, bits, planes, count, colours, out, &error)))
        error = MakeImage(width, height, space, chroma, bits, planes, count, out);
    // RGB results get the description too: leaving YCbCr does not change the primaries or the
    // transfer curve.
    if (error.code == heif_error_Ok && colours)
        SetColours(*out, colours->primaries, colours->transfer, colours->matrix, colours->fullRange);
    return error;
}

// Fills the plugin tables' slot for strict decoding; the setting is ignored for both codecs.
void SetStrict(void*, int) {}

// --- HEVC through libde265 ---------------------------------------------------

const char* HevcName() { return "libde265 HEVC decoder, threaded within a picture"; }
void HevcInit() { de265_init(); }
void HevcDeinit() { de265_free(); }
// libheif picks the plugin with the highest number for a format; 0 turns the format down.
int HevcSupports(heif_compression_format format) { return format == heif_compression_HEVC ? kPriority : 0; }

heif_error HevcNew(void** out)
{
    de265_decoder_context* context = de265_new_decoder();
    if (!context)
        return NoMemory();
    // WPP rows (x265 writes them by default) and tiles decode side by side,
    // as do the in-loop filters; without workers libde265 runs on the caller alone.
    if (t_threads > 1 && de265_start_worker_threads(context, t_threads) != DE265_OK) {
        // This context was not handed out, so HevcFree will not be called for it.
        de265_free_decoder(context);
        return PluginError();
    }
    *out = context;
    return Ok();
}

void HevcFree(void* decoder) { de265_free_decoder(static_cast<de265_decoder_context*>(decoder)); }

// libheif hands NAL units each after a 4-byte big-endian length.
heif_error HevcPush(void* decoder, const void* data, size_t size)
{
    auto* context = static_cast<de265_decoder_context*>(decoder);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::size_t at = 0;
    while (at < size) {
        if (size - at < 4)
            return PluginError(heif_suberror_End_of_data);
        // Bytes 0, 0, 1, 2 give a length of 258.
        const std::size_t length = std::size_t(bytes[at]) << 24 | std::size_t(bytes[at + 1]) << 16
            | std::size_t(bytes[at + 2]) << 8 | std::size_t(bytes[at + 3]);
        at += 4;
        // Compared with what is left rather than by adding to at, which could wrap. The second
        // limit is there because de265_push_NAL takes an int.
        if (length > size - at || length > std::size_t(INT32_MAX))
            return PluginError(heif_suberror_End_of_data);
        if (de265_push_NAL(context, bytes + at, int(length), 0, nullptr) != DE265_OK)
            return NoMemory();
        at += length;
    }
    return Ok();
}

heif_error HevcDecode(void* decoder, heif_image** out)
{
    auto* context = static_cast<de265_decoder_context*>(decoder);
    *out = nullptr;
    // Tells libde265 that no more data follows, so it finishes the last picture instead of waiting
    // for another NAL unit.
    de265_flush_data(context);
    const de265_image* picture = nullptr;
    // One call may do only part of the work and sets more while some is left. The loop ends at the
    // first picture, on an error, or when nothing is left to do; more is cleared before each call
    // so that an old value cannot keep it going.
    for (int more = 1; more && !picture;) {
        more = 0;
        if (de265_decode(context, &more) != DE265_OK)
            break;
        picture = de265_peek_next_picture(context);
    }
    if (!picture)
        return PluginError();

    // Peeking leaves the picture with the context, and the plane pointers below are valid only
    // until it is released. So both ways out release it, the last one after MakeDecoded has read
    // the planes.
    const de265_chroma chroma = de265_get_chroma_format(picture);
    const bool mono = chroma == de265_chroma_mono;
    const int bits = de265_get_bits_per_pixel(picture, 0);
    PlaneSource planes[3];
    const heif_channel channels[3] = {heif_channel_Y, heif_channel_Cb, heif_channel_Cr};
    const int count = mono ? 1 : 3;
    for (int c = 0; c < count; ++c) {
        // MakeImage takes a single depth for all planes, so luma of 8 bits with chroma of 10 is
        // refused.
        if (de265_get_bits_per_pixel(picture, c) != bits) {
            de265_release_next_picture(context);
            return {heif_error_Unsupported_feature, heif_suberror_Unsupported_color_conversion, kEmpty};
        }
        int stride = 0;
        const std::uint8_t* data = de265_get_image_plane(picture, c, &stride);
        planes[c] = {channels[c], data, stride, de265_get_image_width(picture, c), de265_get_image_height(picture, c)};
    }
    const StreamColours colours{de265_get_image_colour_primaries(picture),
                                de265_get_image_transfer_characteristics(picture),
                                de265_get_image_matrix_coefficients(picture), de265_get_image_full_range_flag(picture) != 0};
    // The cast of chroma works because both libraries number the formats alike: 0 for monochrome,
    // then 1, 2 and 3 for 4:2:0, 4:2:2 and 4:4:4.
    const heif_error error = MakeDecoded(de265_get_image_width(picture, 0), de265_get_image_height(picture, 0),
                                         mono ? heif_colorspace_monochrome : heif_colorspace_YCbCr,
                                         heif_chroma(chroma), bits, planes, count, &colours, out);
    de265_release_next_picture(context);
    return error;
}

// libheif keeps the pointer it is registered with, so the table must last as long as the program.
// The leading 3 is the plugin API version, which has the id at the end.
const heif_decoder_plugin kHevc = {
    3, HevcName, HevcInit, HevcDeinit, HevcSupports, HevcNew, HevcFree, HevcPush, HevcDecode, SetStrict,
    kThreadedHevcId,
};

// --- AV1 through dav1d -------------------------------------------------------

struct Av1Decoder {
    Dav1dContext* context = nullptr;
    // The pushed bytes dav1d has not yet taken; sz is 0 when none are held.
    Dav1dData data{};
};

const char* Av1Name() { return "dav1d AV1 decoder, threaded for one still"; }
int Av1Supports(heif_compression_format format) { return format == heif_compression_AV1 ? kPriority : 0; }

heif_error Av1New(void** out)
{
    Dav1dSettings settings;
    dav1d_default_settings(&settings);
    // One frame: all threads on its tiles and rows, none waiting for frames to come.
    settings.n_threads = std::max(1, t_threads);
    settings.max_frame_delay = 1;
    // dav1d itself refuses frames with more pixels than this.
    settings.frame_size_limit = kMaxFramePixels;
    // For a layered stream, only the highest spatial layer comes out, not a picture for each.
    settings.all_layers = 0;
    // Without throwing, so that a failure goes back as a heif_error and no exception passes
    // through libheif.
    auto* decoder = new (std::nothrow) Av1Decoder;
    if (!decoder)
        return NoMemory();
    if (dav1d_open(&decoder->context, &settings) != 0) {
        delete decoder;
        return PluginError();
    }
    *out = decoder;
    return Ok();
}

void Av1Free(void* raw)
{
    auto* decoder = static_cast<Av1Decoder*>(raw);
    // Bytes are still held if nothing was decoded after the push, or if decoding stopped early.
    if (decoder->data.sz)
        dav1d_data_unref(&decoder->data);
    if (decoder->context)
        dav1d_close(&decoder->context);
    delete decoder;
}

heif_error Av1Push(void* raw, const void* data, size_t size)
{
    auto* decoder = static_cast<Av1Decoder*>(raw);
    if (decoder->data.sz)
        return PluginError(); // libheif hands one item's data in one go
    // The buffer is dav1d's own, so the caller's bytes are not needed once this returns.
    std::uint8_t* to = dav1d_data_create(&decoder->data, size);
    if (!to)
        return NoMemory();
    if (size)
        std::memcpy(to, data, size);
    return Ok();
}

heif_error Av1Decode(void* raw, heif_image** out)
{
    auto* decoder = static_cast<Av1Decoder*>(raw);
    *out = nullptr;
    Dav1dPicture frame{};
    for (bool drained = false;;) {
        // Takes what it can and lowers data.sz to match. EAGAIN here is no failure: dav1d wants a
        // picture fetched before it accepts more.
        const int sent = dav1d_send_data(decoder->context, &decoder->data);
        if (sent < 0 && sent != DAV1D_ERR(EAGAIN))
            return PluginError();
        const int got = dav1d_get_picture(decoder->context, &frame);
        if (got == 0)
            break;
        // EAGAIN here means no picture is ready yet, which is final only once a round has begun
        // with all data handed over. Say the first round sends everything and gets EAGAIN: drained
        // turns true, the second round sends nothing, and another EAGAIN gives up.
        if (got != DAV1D_ERR(EAGAIN) || drained)
            return PluginError();
        drained = decoder->data.sz == 0;
    }

    // frame now holds a reference to the picture, which each way out below gives back, the last
    // one after the planes have been read.
    heif_chroma chroma;
    heif_colorspace space = heif_colorspace_YCbCr;
    switch (frame.p.layout) {
    case DAV1D_PIXEL_LAYOUT_I420: chroma = heif_chroma_420; break;
    case DAV1D_PIXEL_LAYOUT_I422: chroma = heif_chroma_422; break;
    case DAV1D_PIXEL_LAYOUT_I444: chroma = heif_chroma_444; break;
    case DAV1D_PIXEL_LAYOUT_I400:
        chroma = heif_chroma_monochrome;
        space = heif_colorspace_monochrome;
        break;
    default:
        dav1d_picture_unref(&frame);
        return PluginError();
    }
    const int w = frame.p.w, h = frame.p.h;
    // Halves round up: a 5x5 picture in 4:2:0 has chroma planes of 3x3.
    const int cw = chroma == heif_chroma_444 ? w : (w + 1) / 2;
    const int ch = chroma == heif_chroma_420 ? (h + 1) / 2 : h;
    // dav1d has one stride for both chroma planes. In monochrome they hold no data, and
    // MakeDecoded is told of one plane only.
    const PlaneSource planes[3] = {
        {heif_channel_Y, static_cast<const std::uint8_t*>(frame.data[0]), frame.stride[0], w, h},
        {heif_channel_Cb, static_cast<const std::uint8_t*>(frame.data[1]), frame.stride[1], cw, ch},
        {heif_channel_Cr, static_cast<const std::uint8_t*>(frame.data[2]), frame.stride[1], cw, ch},
    };
    // Without a sequence header a null goes on instead: MakeRgb then uses its default matrix
    // unless the thread set one, and no colour profile is attached.
    StreamColours colours{};
    if (frame.seq_hdr)
        colours = {frame.seq_hdr->pri, frame.seq_hdr->trc, frame.seq_hdr->mtrx, frame.seq_hdr->color_range != 0};
    const heif_error error = MakeDecoded(w, h, space, chroma, frame.p.bpc, planes,
                                         chroma == heif_chroma_monochrome ? 1 : 3, frame.seq_hdr ? &colours : nullptr, out);
    dav1d_picture_unref(&frame);
    return error;
}

// The two nulls are the global init and deinit, which libheif allows to be absent.
const heif_decoder_plugin kAv1 = {
    3, Av1Name, nullptr, nullptr, Av1Supports, Av1New, Av1Free, Av1Push, Av1Decode, SetStrict, kThreadedAv1Id,
};

} // namespace

// Registers on the first call only; later calls, from other threads too, get that first result.
// AV1 is tried even if HEVC failed, but true needs both.
bool RegisterHeifCodecs()
{
    static const bool registered = [] {
        const bool hevc = heif_register_decoder_plugin(&kHevc).code == heif_error_Ok;
        const bool av1 = heif_register_decoder_plugin(&kAv1).code == heif_error_Ok;
        return hevc && av1;
    }();
    return registered;
}

int HeifDecodeThreads()
{
    // 4 cores give 4 threads, 32 give 8, and a count below 1 still gives 1.
    static const int threads = std::clamp(CoresHere(), 1, kMaxThreads);
    return threads;
}

// What the workers' stacks may take, for a memory budget: 4 threads at 8 MB each make 32 MB. One
// thread or none costs nothing extra, as the caller then decodes on its own stack.
std::uint64_t HeifThreadBytes(int threads)
{
    static const std::uint64_t stack = [] {
        // Stands at 8 MB if the default for new threads cannot be read.
        std::size_t size = std::size_t(8) << 20;
        pthread_attr_t attr;
        if (::pthread_getattr_default_np(&attr) == 0) {
            ::pthread_attr_getstacksize(&attr, &size);
            ::pthread_attr_destroy(&attr);
        }
        return std::uint64_t(size);
    }();
    return threads > 1 ? std::uint64_t(threads) * stack : 0;
}

// Must be in place before libheif creates the decoder, since HevcNew and Av1New read the count
// just once. Scopes nest: each puts back what it found, so they have to end in reverse order on
// the thread that made them.
HeifThreadsOnThisThread::HeifThreadsOnThisThread(int threads) : before_(t_threads) { t_threads = threads; }
HeifThreadsOnThisThread::~HeifThreadsOnThisThread() { t_threads = before_; }

// The old wish is saved field by field before the body overwrites it. An inner scope replaces the
// outer one whole: with no matrix given, the stream's is used, not the outer scope's.
HeifRgbOnThisThread::HeifRgbOnThisThread(std::optional<YCbCrMatrix> matrix, QSize frame, int rows)
    : wasWanted_(t_rgb.wanted), wasMatrix_(t_rgb.matrix), wasFrame_(t_rgb.frame), wasRows_(t_rgb.rows)
{
    t_rgb = {true, matrix, frame, rows};
}
HeifRgbOnThisThread::~HeifRgbOnThisThread() { t_rgb = {wasWanted_, wasMatrix_, wasFrame_, wasRows_}; }

} // namespace pictures
