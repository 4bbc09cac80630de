#pragma once
// Huffman tables as libjpeg-turbo reads them, with the same checks, and the
// bits of entropy-coded data without its stuffed zeros (internal to
// sorvane_pictures): shared by the walk of a baseline file's data and the
// decode of a progressive file's scans.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <jpeglib.h>

namespace pictures::jpeg {

inline constexpr int kFast = 10; // bits of the lookup tables
inline constexpr int kEndOfBlock = 64;

// What a short code's entry holds.
enum class Table {
    Dc,        // length | symbol << 8
    AcSteps,   // the bits of the code and its extra bits | how far it moves in the block << 8
    AcSymbols, // length | symbol << 8
};

struct Decoder {
    // Codes of up to kFast bits, as the table's kind says; 0: a longer code.
    std::uint16_t fast[1 << kFast];
    std::int32_t maxcode[17]; // of each length, -1 when none
    std::int32_t offset[17];  // a code's symbol is values[code + offset[length]]
    unsigned char values[256];
    int total;
};

inline std::uint16_t AcEntry(int length, int rs)
{
    const int r = rs >> 4, s = rs & 15;
    const int advance = s ? r + 1 : (r == 15 ? 16 : kEndOfBlock);
    return std::uint16_t((length + s) | advance << 8);
}

inline bool Build(const JHUFF_TBL& t, Table kind, Decoder* d)
{
    std::memset(d, 0, sizeof *d);
    int code = 0, k = 0;
    for (int l = 1; l <= 16; ++l) {
        d->offset[l] = k - code;
        for (int i = 0; i < t.bits[l]; ++i, ++code, ++k) {
            if (k >= 256)
                return false;
            const int symbol = t.huffval[k];
            if (kind == Table::Dc && symbol > 15)
                return false;
            d->values[k] = static_cast<unsigned char>(symbol);
            if (l <= kFast) {
                const std::uint16_t e = kind == Table::AcSteps ? AcEntry(l, symbol) : std::uint16_t(l | symbol << 8);
                const int first = code << (kFast - l);
                std::fill(d->fast + first, d->fast + first + (1 << (kFast - l)), e);
            }
        }
        d->maxcode[l] = t.bits[l] ? code - 1 : -1;
        // No code may be all ones.
        if (code >= (1 << l))
            return false;
        code <<= 1;
    }
    d->total = k;
    return true;
}

// The value of s extra bits v after a code of size s.
inline int Extend(int v, int s) { return v < (1 << (s - 1)) ? v - (1 << s) + 1 : v; }

// 57 bits or more from bit pos on, at the top.
inline std::uint64_t Peek(const unsigned char* bits, std::uint64_t pos)
{
    std::uint64_t v;
    std::memcpy(&v, bits + (pos >> 3), sizeof v);
    return __builtin_bswap64(v) << (pos & 7);
}

// A code longer than kFast bits at the top of v: its symbol, or -1.
inline int LongCode(const Decoder& d, std::uint64_t v, int* length)
{
    for (int l = kFast + 1; l <= 16; ++l) {
        const int code = int(v >> (64 - l));
        if (code <= d.maxcode[l]) {
            const int at = code + d.offset[l];
            if (at < 0 || at >= d.total)
                return -1;
            *length = l;
            return d.values[at];
        }
    }
    return -1;
}

// The symbol of the code at the top of v in a Dc or AcSymbols table, and its
// length; -1 for a code the table does not have.
inline int SymbolAt(const Decoder& d, std::uint64_t v, int* length)
{
    if (const unsigned e = d.fast[v >> (64 - kFast)]) {
        *length = int(e & 0xff);
        return int(e >> 8);
    }
    return LongCode(d, v, length);
}

// A scan's entropy-coded data[0, size) without its stuffed zeros and restart
// markers, in place; where each restart interval starts in it, in bits, the
// last entry where the data now ends. False where a restart marker came out
// of turn; each still starts an interval.
inline bool UnstuffInPlace(unsigned char* data, std::size_t size, std::vector<std::uint64_t>* starts)
{
    starts->assign(1, 0);
    const unsigned char* p = data;
    const unsigned char* const end = p + size;
    unsigned char* o = data;
    bool inTurn = true;
    while (p < end) {
        const unsigned char* ff = static_cast<const unsigned char*>(std::memchr(p, 0xFF, std::size_t(end - p)));
        const unsigned char* stop = ff ? ff : end;
        if (o != p)
            std::memmove(o, p, std::size_t(stop - p));
        o += stop - p;
        p = stop;
        if (!ff)
            break;
        while (p < end && *p == 0xFF)
            ++p;
        if (p == end)
            break;
        if (*p == 0) {
            *o++ = 0xFF;
            ++p;
            continue;
        }
        if (*p != 0xD0 + int((starts->size() - 1) % 8))
            inTurn = false;
        ++p;
        starts->push_back(std::uint64_t(o - data) * 8);
    }
    starts->push_back(std::uint64_t(o - data) * 8);
    return inTurn;
}

// Bits from a position on, at least 32 of them at the top of a register
// before each code.
class Bits {
public:
    Bits(const unsigned char* base, std::uint64_t pos) : base_(base), p_(base + (pos >> 3))
    {
        Refill();
        Skip(int(pos & 7));
    }
    std::uint64_t Pos() const { return std::uint64_t(p_ - base_) * 8 - std::uint64_t(n_); }
    void Refill()
    {
        std::uint64_t v;
        std::memcpy(&v, p_, sizeof v);
        buf_ |= __builtin_bswap64(v) >> n_;
        p_ += (63 - n_) >> 3;
        n_ |= 56;
    }
    // At least count bits at the top, count <= 56.
    void Need(int count)
    {
        if (n_ < count)
            Refill();
    }
    std::uint64_t Top() const { return buf_; }
    void Skip(int count)
    {
        buf_ <<= count;
        n_ -= count;
    }

private:
    const unsigned char* base_;
    const unsigned char* p_;
    std::uint64_t buf_ = 0;
    int n_ = 0;
};

} // namespace pictures::jpeg
