#pragma once
// Listing a folder's files by pattern, in the order a person expects. No Qt:
// names are carried as the bytes the filesystem holds, valid UTF-8 or not.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace files {

/// True when a file name matches a pattern such as "*.jpg", "*.jpg;*.png" or "*.jpg, *.png".
/// '*' matches any run of characters, '?' exactly one character (a whole UTF-8
/// sequence where the name holds a valid one, else one byte). ASCII letters match
/// ignoring case; other bytes must be equal. ';' or ',' separates patterns, blanks around
/// each are trimmed, and an empty part matches nothing (so "" matches nothing).
bool MatchesPattern(const std::string& name, const std::string& pattern);

/// A pattern split once, for matching many names.
class Pattern {
public:
    explicit Pattern(const std::string& pattern);
    /// As MatchesPattern(name, pattern).
    bool Matches(std::string_view name) const;

private:
    std::vector<std::string> parts_;
};

/// Natural, case-insensitive order: "IMG_2" before "IMG_10", whatever the locale.
/// Digit runs compare by value; ASCII letters ignore case; other bytes compare as
/// unsigned values. Ties are broken first by fewer leading zeros ("x1" before "x01"),
/// then by the raw bytes, so two different names never compare equal.
bool NaturalLess(const std::string& a, const std::string& b);

/// Sorts names by NaturalLess, with each name's key computed once.
void SortNatural(std::vector<std::string>& names);

/// Names (without folder) of the regular files in folder that match pattern,
/// in natural order. Hidden dot-files, folders, FIFOs, devices, sockets and links to
/// anything but a regular file are left out; a link to a regular file is listed.
/// nullopt when the folder does not exist, cannot be read, or is not a folder.
/// An existing folder with no matching file gives an empty list.
std::optional<std::vector<std::string>> ListFiles(const std::string& folder, const std::string& pattern);

/// Names of the subfolders of folder (links to folders included, dot-folders left out),
/// in natural order. nullopt when the folder cannot be read.
std::optional<std::vector<std::string>> ListSubfolders(const std::string& folder);

/// A folder's regular files and subfolders, from one read of it.
struct FolderEntries {
    std::vector<std::string> files;      ///< as ListFiles(folder, "*") gives them
    std::vector<std::string> subfolders; ///< as ListSubfolders(folder) gives them
    bool operator==(const FolderEntries&) const = default;
};

/// Both lists from one read of folder; nullopt when it cannot be read.
std::optional<FolderEntries> ListFolder(const std::string& folder);

/// How a read hands a folder's files on while it goes: a batch goes once it
/// holds names names, or every after the batch before with a name or more.
/// Batches grow, to what went before them and to half the time the read took
/// so far, so that whoever merges them into one list merges a few times.
struct FileBatches {
    std::size_t names = 100000;
    std::chrono::milliseconds every{100};
    /// A batch of the files, as ListFiles(folder, "*") gives them, in natural order.
    std::function<void(std::vector<std::string>&& files)> take;
};

/// One read of folder: its files go to batches.take as they are read, the
/// last batch once the folder is read to its end; returns the subfolders,
/// as ListSubfolders gives them. nullopt when the folder cannot be opened
/// or read to its end, whatever batches went already.
std::optional<std::vector<std::string>> ListFolderInBatches(const std::string& folder, const FileBatches& batches);

/// True when text is well-formed UTF-8 (no overlong forms, surrogates or values
/// above U+10FFFF).
bool IsValidUtf8(const std::string& text);

/// The absolute, lexically cleaned form of text ("/a/./b//../c/" gives "/a/c"; "/"
/// stays "/"), or nullopt when text is empty, relative, holds a NUL byte, or the
/// cleaned path is not an existing folder. Symlinks are not resolved ("/link/.."
/// is "/", not the link target's parent); a link to a folder counts as a folder.
std::optional<std::string> CleanFolderPath(const std::string& text);

/// The same cleaning without looking at the disk: nullopt only when text is
/// empty, relative or holds a NUL byte.
std::optional<std::string> CleanPathText(const std::string& text);

} // namespace files
