#include "files/FolderListing.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace files {

namespace {

inline unsigned char Fold(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

inline bool IsDigit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

inline bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Length of the well-formed UTF-8 sequence at s[i], or 0 when there is none.
size_t Utf8SequenceLength(std::string_view s, size_t i)
{
    const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = at(i);
    if (c < 0x80)
        return 1;
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0)
            lo = 0xA0; // overlong
        else if (c == 0xED)
            hi = 0x9F; // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0)
            lo = 0x90; // overlong
        else if (c == 0xF4)
            hi = 0x8F; // above U+10FFFF
    } else {
        return 0;
    }
    if (i + len > s.size())
        return 0;
    if (at(i + 1) < lo || at(i + 1) > hi)
        return 0;
    for (size_t k = 2; k < len; ++k)
        if (at(i + k) < 0x80 || at(i + k) > 0xBF)
            return 0;
    return len;
}

// One character for '?': a whole UTF-8 sequence, or a single stray byte.
inline size_t CharLength(std::string_view s, size_t i)
{
    if (static_cast<unsigned char>(s[i]) < 0x80)
        return 1;
    const size_t len = Utf8SequenceLength(s, i);
    return len ? len : 1;
}

// Greedy wildcard match that only ever backtracks to the last '*': O(name * pattern).
bool MatchOne(std::string_view name, std::string_view pat)
{
    size_t n = 0, p = 0;
    size_t starP = std::string_view::npos, starN = 0;
    while (n < name.size()) {
        if (p < pat.size()) {
            const char pc = pat[p];
            if (pc == '*') {
                starP = ++p;
                starN = n;
                continue;
            }
            if (pc == '?') {
                ++p;
                n += CharLength(name, n);
                continue;
            }
            if (Fold(pc) == Fold(name[n])) {
                ++p;
                ++n;
                continue;
            }
        }
        if (starP == std::string_view::npos)
            return false;
        // Let the last '*' swallow one more character and retry from there.
        starN += CharLength(name, starN);
        n = starN;
        p = starP;
    }
    while (p < pat.size() && pat[p] == '*')
        ++p;
    return p == pat.size();
}

// The non-empty, trimmed parts of a pattern separated by ';' or ',': a
// comma is how many programs write a list, and no one names a picture
// pattern with one.
std::vector<std::string_view> SplitPattern(std::string_view pattern)
{
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start <= pattern.size()) {
        size_t end = pattern.find_first_of(";,", start);
        if (end == std::string_view::npos)
            end = pattern.size();
        size_t b = start, e = end;
        while (b < e && IsBlank(pattern[b]))
            ++b;
        while (e > b && IsBlank(pattern[e - 1]))
            --e;
        if (e > b)
            parts.push_back(pattern.substr(b, e - b));
        start = end + 1;
    }
    return parts;
}

// <0, 0 or >0. Zero only for identical byte strings.
int NaturalCompare(std::string_view a, std::string_view b)
{
    size_t i = 0, j = 0;
    int zeroTie = 0; // the first difference in leading zeros, used only when all else ties
    while (i < a.size() && j < b.size()) {
        const unsigned char ca = a[i], cb = b[j];
        if (IsDigit(ca) && IsDigit(cb)) {
            size_t ia = i, jb = j;
            while (ia < a.size() && a[ia] == '0')
                ++ia;
            while (jb < b.size() && b[jb] == '0')
                ++jb;
            size_t ea = ia, eb = jb;
            while (ea < a.size() && IsDigit(a[ea]))
                ++ea;
            while (eb < b.size() && IsDigit(b[eb]))
                ++eb;
            // Compare values without converting: any length of digits works.
            const size_t la = ea - ia, lb = eb - jb;
            if (la != lb)
                return la < lb ? -1 : 1;
            if (const int c = std::memcmp(a.data() + ia, b.data() + jb, la))
                return c;
            if (zeroTie == 0 && ia - i != jb - j)
                zeroTie = (ia - i) < (jb - j) ? -1 : 1;
            i = ea;
            j = eb;
            continue;
        }
        // A digit against a non-digit never folds equal, so runs order consistently.
        const unsigned char fa = Fold(ca), fb = Fold(cb);
        if (fa != fb)
            return fa < fb ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < a.size())
        return 1;
    if (j < b.size())
        return -1;
    if (zeroTie)
        return zeroTie;
    return a.compare(b); // char_traits<char> compares as unsigned bytes
}

enum class Wanted { RegularFile, Folder };

// A byte string whose plain order is NaturalCompare's without its ties:
// a digit run becomes '0' (no other byte folds into the digits, so it sorts
// against letters as any digit does), its length without leading zeros in
// four bytes, then those digits.
void AppendKey(std::string& key, std::string_view name)
{
    for (size_t i = 0; i < name.size();) {
        const unsigned char c = name[i];
        if (!IsDigit(c)) {
            key += char(Fold(c));
            ++i;
            continue;
        }
        while (i < name.size() && name[i] == '0')
            ++i;
        size_t end = i;
        while (end < name.size() && IsDigit(name[end]))
            ++end;
        const size_t length = end - i;
        key += '0';
        for (int shift = 24; shift >= 0; shift -= 8)
            key += char((length >> shift) & 0xFF);
        key.append(name.substr(i, length));
        i = end;
    }
}

// d_type answers for almost every entry; fstatat (following links) only when it cannot.
bool EntryIs(int dirFd, const dirent* e, Wanted wanted)
{
    const unsigned char direct = wanted == Wanted::RegularFile ? DT_REG : DT_DIR;
    if (e->d_type == direct)
        return true;
    if (e->d_type != DT_LNK && e->d_type != DT_UNKNOWN)
        return false;
    struct stat st;
    if (fstatat(dirFd, e->d_name, &st, 0) != 0)
        return false; // dangling link, or gone meanwhile
    return wanted == Wanted::RegularFile ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode);
}

// Calls visit(dirFd, entry) for each entry that is not hidden ("." and ".."
// included); false when the folder cannot be opened or read to its end.
template <typename Visit>
bool VisitEntries(const std::string& folder, Visit visit)
{
    if (folder.empty() || folder.find('\0') != std::string::npos)
        return false;
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return false; // missing, unreadable, or not a folder (ENOTDIR)
    const int fd = dirfd(dir);
    for (;;) {
        errno = 0;
        const dirent* e = readdir(dir);
        if (!e)
            break;
        if (e->d_name[0] != '.')
            visit(fd, e);
    }
    const bool complete = errno == 0;
    closedir(dir);
    return complete;
}

template <typename Keep>
std::optional<std::vector<std::string>> ListEntries(const std::string& folder, Wanted wanted, Keep keep)
{
    std::vector<std::string> names;
    const bool read = VisitEntries(folder, [&](int fd, const dirent* e) {
        const std::string_view name(e->d_name);
        // Match before any stat: most rejected entries then cost nothing.
        if (keep(name) && EntryIs(fd, e, wanted))
            names.emplace_back(name);
    });
    if (!read)
        return std::nullopt;
    SortNatural(names);
    return names;
}

} // namespace

bool MatchesPattern(const std::string& name, const std::string& pattern)
{
    return Pattern(pattern).Matches(name);
}

Pattern::Pattern(const std::string& pattern)
{
    for (std::string_view part : SplitPattern(pattern))
        parts_.emplace_back(part);
}

bool Pattern::Matches(std::string_view name) const
{
    for (const std::string& part : parts_)
        if (MatchOne(name, part))
            return true;
    return false;
}

// The keys live in one buffer, so a million names cost a few bytes each on
// top of themselves; only names whose keys tie are compared in full.
void SortNatural(std::vector<std::string>& names)
{
    if (names.size() < 2)
        return;
    struct Entry {
        uint32_t offset, length, index;
    };
    std::string keys;
    std::vector<Entry> order;
    order.reserve(names.size());
    size_t total = 0;
    for (const std::string& name : names)
        for (size_t i = 0; i < name.size(); ++i)
            total += IsDigit(name[i]) && (i == 0 || !IsDigit(name[i - 1])) ? 5 : 1;
    keys.reserve(total);
    for (size_t i = 0; i < names.size(); ++i) {
        const size_t at = keys.size();
        AppendKey(keys, names[i]);
        order.push_back({uint32_t(at), uint32_t(keys.size() - at), uint32_t(i)});
    }
    if (keys.size() > UINT32_MAX) { // not a folder anyone has
        std::sort(names.begin(), names.end(), NaturalLess);
        return;
    }
    const std::string_view all(keys);
    std::sort(order.begin(), order.end(), [&](const Entry& a, const Entry& b) {
        if (const int c = all.substr(a.offset, a.length).compare(all.substr(b.offset, b.length)))
            return c < 0;
        return NaturalCompare(names[a.index], names[b.index]) < 0;
    });
    std::string().swap(keys);
    // In place, cycle by cycle: a second vector of a million names would double the peak.
    for (size_t i = 0; i < order.size(); ++i) {
        if (order[i].index == i)
            continue;
        std::string held = std::move(names[i]);
        size_t at = i;
        for (;;) {
            const size_t from = order[at].index;
            order[at].index = uint32_t(at);
            if (from == i) {
                names[at] = std::move(held);
                break;
            }
            names[at] = std::move(names[from]);
            at = from;
        }
    }
}

bool NaturalLess(const std::string& a, const std::string& b)
{
    return NaturalCompare(a, b) < 0;
}

std::optional<std::vector<std::string>> ListFiles(const std::string& folder, const std::string& pattern)
{
    const Pattern parts(pattern);
    return ListEntries(folder, Wanted::RegularFile, [&](std::string_view name) { return parts.Matches(name); });
}

std::optional<std::vector<std::string>> ListSubfolders(const std::string& folder)
{
    return ListEntries(folder, Wanted::Folder, [](std::string_view) { return true; });
}

std::optional<std::vector<std::string>> ListFolderInBatches(const std::string& folder, const FileBatches& batches)
{
    using Clock = std::chrono::steady_clock;
    std::vector<std::string> files, subfolders;
    std::size_t handed = 0, seen = 0;
    const Clock::time_point start = Clock::now();
    Clock::time_point last = start;
    auto hand = [&] {
        SortNatural(files);
        handed += files.size();
        batches.take(std::move(files));
        files = {};
        last = Clock::now();
    };
    const bool read = VisitEntries(folder, [&](int fd, const dirent* e) {
        if (EntryIs(fd, e, Wanted::RegularFile))
            files.emplace_back(e->d_name);
        else if (EntryIs(fd, e, Wanted::Folder))
            subfolders.emplace_back(e->d_name);
        // The clock every few entries: a slow disk blocks between buffers of them, not within one.
        if (files.empty() || (files.size() < std::max(batches.names, handed) && ++seen % 16 != 0))
            return;
        const Clock::time_point now = Clock::now();
        if (files.size() >= std::max(batches.names, handed) || now - last >= std::max<Clock::duration>(batches.every, (last - start) / 2))
            hand();
    });
    if (!read)
        return std::nullopt;
    if (!files.empty())
        hand();
    SortNatural(subfolders);
    return subfolders;
}

std::optional<FolderEntries> ListFolder(const std::string& folder)
{
    FolderEntries out;
    const bool read = VisitEntries(folder, [&](int fd, const dirent* e) {
        if (EntryIs(fd, e, Wanted::RegularFile))
            out.files.emplace_back(e->d_name);
        else if (EntryIs(fd, e, Wanted::Folder))
            out.subfolders.emplace_back(e->d_name);
    });
    if (!read)
        return std::nullopt;
    SortNatural(out.files);
    SortNatural(out.subfolders);
    return out;
}

bool IsValidUtf8(const std::string& text)
{
    for (size_t i = 0; i < text.size();) {
        const size_t len = Utf8SequenceLength(text, i);
        if (len == 0)
            return false;
        i += len;
    }
    return true;
}

std::optional<std::string> CleanFolderPath(const std::string& text)
{
    const auto clean = CleanPathText(text);
    struct stat st;
    if (!clean || stat(clean->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::nullopt;
    return clean;
}

std::optional<std::string> CleanPathText(const std::string& text)
{
    if (text.empty() || text[0] != '/' || text.find('\0') != std::string::npos)
        return std::nullopt;
    std::vector<std::string_view> segments;
    const std::string_view view(text);
    size_t pos = 0;
    while (pos < view.size()) {
        size_t end = view.find('/', pos);
        if (end == std::string_view::npos)
            end = view.size();
        const std::string_view seg = view.substr(pos, end - pos);
        if (seg == "..") {
            if (!segments.empty())
                segments.pop_back(); // ".." above "/" stays at "/"
        } else if (!seg.empty() && seg != ".") {
            segments.push_back(seg);
        }
        pos = end + 1;
    }
    std::string clean(segments.empty() ? 1 : 0, '/');
    for (const auto& seg : segments) {
        clean += '/';
        clean += seg;
    }
    return clean;
}

} // namespace files
