#pragma once
// Limits and messages shared by the picture readers (internal to sorvane_pictures).

#include <cstdint>

namespace pictures {

// Decoded pixels plus a decoder's own working memory stay within this. It is
// the bomb threshold too: a header claiming more pixels than fit here at 4
// bytes each is refused before decoding.
inline constexpr std::uint64_t kMaxDecodeBytes = std::uint64_t(1) << 30;

inline bool ClaimTooLarge(std::uint64_t width, std::uint64_t height, std::uint64_t bytesPerPixel = 4)
{
    // Each dimension fits in 32 bits in every format we read, so no overflow.
    return width * height * bytesPerPixel > kMaxDecodeBytes;
}

// How far a reader may read into a file: what a picture of the claimed size
// can take at worst, plus room for metadata. A file may be longer (a tail of
// anything); no reader looks past this.
inline constexpr std::uint64_t kMetadataBytes = std::uint64_t(16) << 20;
inline std::uint64_t ReadLimit(std::uint64_t width, std::uint64_t height, std::uint64_t rawBytesPerPixel)
{
    return kMetadataBytes + 2 * width * height * rawBytesPerPixel;
}

// What the viewer shows after "Cannot show <name>: ".
namespace message {
inline constexpr char kNoSuchFile[] = "no such file";
inline constexpr char kNoPermission[] = "no permission to read it";
inline constexpr char kFolder[] = "is a folder";
inline constexpr char kNotRegular[] = "not a regular file";
inline constexpr char kEmpty[] = "empty file";
inline constexpr char kNotPicture[] = "not a picture this program reads";
inline constexpr char kTooLarge[] = "too large to show";
inline constexpr char kNoMemory[] = "not enough memory";
inline constexpr char kCannotRead[] = "cannot be read";
inline constexpr char kCannotDecode[] = "cannot be decoded";
inline constexpr char kOverlong[] = "longer than its picture could need";
inline constexpr char kTooMuchWork[] = "too much work to decode";
inline constexpr char kAbandoned[] = "abandoned";
inline constexpr char kBudgetBusy[] = "not enough memory beside the pictures being decoded";
inline constexpr char kDecoderCrashed[] = "the decoder crashed";
inline constexpr char kTookTooLong[] = "took too long";
inline constexpr char kNoDecoder[] = "the decoder cannot be started";
} // namespace message

} // namespace pictures
