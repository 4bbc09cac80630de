// What PictureFile.cpp reads of a file before any decoder runs: opening it,
// its kind and what its header claims. Apart from the decoders, so that the
// program, which opens files for its helpers and weighs them by their
// headers, links none of the decoders' libraries.

#include "pictures/PictureHeader.h"

#include "pictures/PictureFile.h"
#include "pictures/PictureLimits.h"

#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pictures::header {

namespace {

// An ISO media file (HEIF and AVIF, and Canon's CR3) names its kinds in the
// ftyp box: a major brand, a minor version, then compatible brands.
Format SniffFtyp(const unsigned char* h, std::size_t n)
{
    const std::size_t end = std::min<std::size_t>(n, qFromBigEndian<quint32>(h));
    auto brand = [&](std::size_t at) { return std::string_view(reinterpret_cast<const char*>(h) + at, 4); };
    if (end >= 12 && brand(8) == "crx ")
        return Format::Raw;
    for (std::size_t at = 8; at + 4 <= end; at += 4) {
        if (at == 12)
            continue;
        for (const char* heif : {"heic", "heix", "heim", "heis", "hevc", "hevx", "hevm", "hevs", "mif1", "msf1", "avif", "avis"})
            if (brand(at) == heif)
                return Format::Heif;
    }
    return Format::None;
}

// Small reads at scattered offsets through one buffer.
class FileBytes {
public:
    explicit FileBytes(int fd) : fd_(fd) {}
    // Exactly size bytes at offset, else false (see failed()).
    bool Get(std::uint64_t offset, void* out, std::size_t size)
    {
        if (size > sizeof buffer_)
            return false;
        if (offset < start_ || offset + size > start_ + length_) {
            const ssize_t n = ReadAt(fd_, offset, buffer_, sizeof buffer_);
            if (n < 0) {
                failed_ = true;
                return false;
            }
            start_ = offset;
            length_ = std::size_t(n);
            if (size > length_)
                return false;
        }
        std::memcpy(out, buffer_ + (offset - start_), size);
        return true;
    }
    bool failed() const { return failed_; }

private:
    int fd_;
    std::uint64_t start_ = 0;
    std::size_t length_ = 0;
    bool failed_ = false;
    unsigned char buffer_[4096];
};



Claim Damaged(const FileBytes& bytes)
{
    Claim c;
    c.error = bytes.failed() ? message::kCannotRead : message::kCannotDecode;
    return c;
}

// The size the GIF decoder will allocate: the logical screen, or more when
// the first frame reaches beyond it.
Claim GifClaim(FileBytes& bytes)
{
    unsigned char h[13];
    if (!bytes.Get(0, h, sizeof h))
        return Damaged(bytes);
    Claim c;
    c.width = qFromLittleEndian<quint16>(h + 6);
    c.height = qFromLittleEndian<quint16>(h + 8);
    std::uint64_t at = 13;
    if (h[10] & 0x80)
        at += 3u * (2u << (h[10] & 7));
    for (;;) {
        unsigned char kind;
        if (!bytes.Get(at, &kind, 1))
            return Damaged(bytes);
        if (kind == ',') {
            unsigned char d[9];
            if (!bytes.Get(at + 1, d, sizeof d))
                return Damaged(bytes);
            c.width = std::max<std::uint64_t>(c.width, qFromLittleEndian<quint16>(d) + qFromLittleEndian<quint16>(d + 4));
            c.height = std::max<std::uint64_t>(c.height, qFromLittleEndian<quint16>(d + 2) + qFromLittleEndian<quint16>(d + 6));
            return c;
        }
        if (kind != '!')
            return Damaged(bytes);
        at += 2; // introducer and label, then sub-blocks up to an empty one
        for (;;) {
            unsigned char size;
            if (!bytes.Get(at, &size, 1))
                return Damaged(bytes);
            at += 1 + size;
            if (size == 0)
                break;
        }
    }
}

Claim TiffClaim(FileBytes& bytes)
{
    unsigned char h[8];
    if (!bytes.Get(0, h, sizeof h))
        return Damaged(bytes);
    const bool little = h[0] == 'I';
    auto u16 = [&](const unsigned char* p) -> std::uint32_t {
        return little ? qFromLittleEndian<quint16>(p) : qFromBigEndian<quint16>(p);
    };
    auto u32 = [&](const unsigned char* p) -> std::uint32_t {
        return little ? qFromLittleEndian<quint32>(p) : qFromBigEndian<quint32>(p);
    };
    const std::uint64_t ifd = u32(h + 4);
    unsigned char countBytes[2];
    if (!bytes.Get(ifd, countBytes, 2))
        return Damaged(bytes);
    const std::uint32_t count = u16(countBytes);
    std::uint64_t width = 0, height = 0, tileWidth = 0, tileHeight = 0;
    std::uint64_t bits = 1, samples = 1, rowsPerStrip = 0, compression = 1;
    for (std::uint32_t i = 0; i < count; ++i) {
        unsigned char e[12];
        if (!bytes.Get(ifd + 2 + 12ull * i, e, sizeof e))
            return Damaged(bytes);
        const std::uint32_t type = u16(e + 2);
        const std::uint64_t value = type == 3 ? u16(e + 8) : type == 4 ? u32(e + 8) : 0;
        switch (u16(e)) {
        case 256: width = value; break;
        case 257: height = value; break;
        case 258:
            // One value per sample; more than two SHORTs stand elsewhere.
            if (type == 3 && u32(e + 4) > 2) {
                unsigned char first[2];
                if (!bytes.Get(u32(e + 8), first, 2))
                    return Damaged(bytes);
                bits = u16(first);
            } else {
                bits = value;
            }
            break;
        case 259: compression = value; break;
        case 277: samples = value; break;
        case 278: rowsPerStrip = value; break;
        case 322: tileWidth = value; break;
        case 323: tileHeight = value; break;
        }
    }
    if (width == 0 || height == 0)
        return Damaged(bytes);
    // A tile larger than the picture is allowed and is allocated whole.
    Claim c;
    c.width = std::max(width, tileWidth);
    c.height = std::max(height, tileHeight);
    c.rawBytesPerPixel = std::max<std::uint64_t>(1, (std::min<std::uint64_t>(bits, 64) * std::min<std::uint64_t>(samples, 16) + 7) / 8);
    // libtiff decodes a whole strip or tile into a buffer of its own, and
    // holds its compressed bytes too: a single-strip picture twice over.
    // Uncompressed strips it reads in pieces of a few rows.
    const std::uint64_t rows = compression == 1 ? std::min<std::uint64_t>(height, 64)
                               : rowsPerStrip == 0 ? height
                                                   : std::min(rowsPerStrip, height);
    const std::uint64_t block = tileWidth && tileHeight ? tileWidth * tileHeight : width * rows;
    c.workBytes = 2 * block * c.rawBytesPerPixel;
    return c;
}

} // namespace

Format Sniff(const unsigned char* h, std::size_t n)
{
    auto starts = [&](const char* magic, std::size_t len, std::size_t at = 0) {
        return n >= at + len && std::memcmp(h + at, magic, len) == 0;
    };
    if (starts("\xFF\xD8\xFF", 3))
        return Format::Jpeg;
    if (starts("\x89PNG\r\n\x1A\n", 8))
        return Format::Png;
    if (starts("GIF87a", 6) || starts("GIF89a", 6))
        return Format::Gif;
    if (starts("RIFF", 4) && starts("WEBP", 4, 8))
        return Format::Webp;
    if (starts("ftyp", 4, 4))
        return SniffFtyp(h, n);
    // RAWs whose start is not TIFF's; those that are are told apart later.
    if (starts("FUJIFILM", 8) || starts("IIRO", 4) || starts("IIRS", 4) || starts("MMOR", 4)
        || starts("IIU\0", 4) || starts("II\x1A\0\0\0HEAPCCDR", 14) || starts("\0MRM", 4) || starts("FOVb", 4))
        return Format::Raw;
    if (starts("II*\0", 4) || starts("MM\0*", 4))
        return Format::Tiff;
    if (starts("BM", 2) && n >= 18) {
        // "BM" alone is too common a start; the info header's size settles it.
        const std::uint32_t info = qFromLittleEndian<quint32>(h + 14);
        if (info == 12 || info == 16 || info == 40 || info == 52 || info == 56 || info == 64 || info == 108
            || info == 124)
            return Format::Bmp;
    }
    return Format::None;
}

ssize_t ReadAt(int fd, std::uint64_t offset, void* buffer, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, static_cast<char*>(buffer) + done, size - done, off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += std::size_t(n);
    }
    return ssize_t(done);
}

// What the header claims, read by us before any of Qt's decoders sees the
// file. WebP's simple forms cannot exceed 16383 x 16383; its extended form
// names a canvas of up to 2^24 x 2^24.
Claim HeaderClaim(int fd, Format format)
{
    FileBytes bytes(fd);
    unsigned char h[30];
    Claim c;
    switch (format) {
    case Format::Png:
        if (!bytes.Get(0, h, 26) || std::memcmp(h + 12, "IHDR", 4) != 0)
            return Damaged(bytes);
        c.width = qFromBigEndian<quint32>(h + 16);
        c.height = qFromBigEndian<quint32>(h + 20);
        c.rawBytesPerPixel = h[24] == 16 ? 8 : 4;
        return c;
    case Format::Bmp:
        if (!bytes.Get(0, h, 26))
            return Damaged(bytes);
        if (qFromLittleEndian<quint32>(h + 14) == 12) {
            c.width = qFromLittleEndian<quint16>(h + 18);
            c.height = qFromLittleEndian<quint16>(h + 20);
        } else {
            c.width = std::uint64_t(std::abs(std::int64_t(qFromLittleEndian<qint32>(h + 18))));
            c.height = std::uint64_t(std::abs(std::int64_t(qFromLittleEndian<qint32>(h + 22))));
        }
        return c;
    case Format::Gif:
        c = GifClaim(bytes);
        c.workBytes = 4 * c.width * c.height; // a backing copy for disposal
        return c;
    case Format::Tiff:
        return TiffClaim(bytes);
    case Format::Webp:
        if (!bytes.Get(0, h, 30))
            return Damaged(bytes);
        if (std::memcmp(h + 12, "VP8X", 4) == 0) {
            c.width = 1 + (h[24] | h[25] << 8 | h[26] << 16);
            c.height = 1 + (h[27] | h[28] << 8 | h[29] << 16);
        } else if (std::memcmp(h + 12, "VP8L", 4) == 0) {
            const std::uint32_t bits = qFromLittleEndian<quint32>(h + 21);
            c.width = 1 + (bits & 0x3FFF);
            c.height = 1 + (bits >> 14 & 0x3FFF);
        } else if (std::memcmp(h + 12, "VP8 ", 4) == 0) {
            c.width = qFromLittleEndian<quint16>(h + 26) & 0x3FFF;
            c.height = qFromLittleEndian<quint16>(h + 28) & 0x3FFF;
        } else {
            return Damaged(bytes);
        }
        // The RIFF header states where the file ends; Qt's reader takes all
        // of it into memory, and libwebp decodes into a canvas of its own.
        c.readLimit = 8 + std::uint64_t(qFromLittleEndian<quint32>(h + 4)) + 1;
        c.workBytes = 4 * c.width * c.height;
        return c;
    default:
        return c;
    }
}

} // namespace pictures::header

namespace pictures {

namespace {

const char* OpenMessage(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
        return message::kNoSuchFile;
    case EACCES:
    case EPERM:
        return message::kNoPermission;
    case ENOMEM:
        return message::kNoMemory;
    default:
        return message::kCannotRead;
    }
}

const char* KindMessage(mode_t mode)
{
    if (S_ISREG(mode))
        return nullptr;
    return S_ISDIR(mode) ? message::kFolder : message::kNotRegular;
}

} // namespace

OpenedPicture OpenPictureFile(const std::string& path)
{
    OpenedPicture out;
    if (path.find('\0') != std::string::npos) {
        out.error = message::kNoSuchFile;
        return out;
    }
    // Look before opening: opening some devices has effects of its own.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        out.error = OpenMessage(errno);
        return out;
    }
    if (const char* kind = KindMessage(st.st_mode)) {
        out.error = kind;
        return out;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        out.error = OpenMessage(errno);
        return out;
    }
    // The name may have changed hands since stat: what counts is what is open.
    const char* why = nullptr;
    if (::fstat(fd, &st) != 0)
        why = message::kCannotRead;
    else if (const char* kind = KindMessage(st.st_mode))
        why = kind;
    else if (st.st_size == 0)
        why = message::kEmpty;
    if (why) {
        ::close(fd);
        out.error = why;
        return out;
    }
    out.fd = fd;
    out.size = std::uint64_t(st.st_size);
    return out;
}


// Declared with the loader, whose bounded readers see the header the same way.
std::uint64_t StatedDecodeBytes(int fd)
{
    using namespace header;
    unsigned char head[64];
    const ssize_t n = ReadAt(fd, 0, head, sizeof head);
    if (n <= 0)
        return 0;
    const Format format = Sniff(head, std::size_t(n));
    if (format != Format::Png && format != Format::Gif && format != Format::Bmp && format != Format::Webp
        && format != Format::Tiff)
        return 0;
    const Claim claim = HeaderClaim(fd, format);
    if (claim.error || ClaimTooLarge(claim.width, claim.height))
        return 0;
    return 4 * claim.width * claim.height + claim.workBytes;
}

} // namespace pictures
