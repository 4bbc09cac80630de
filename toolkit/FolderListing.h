#pragma once
// Listing a folder's files by pattern, in the order a person expects. No Qt:
// names are carried as the bytes the filesystem holds, valid UTF-8 or not.

#include <optional>
#include <string>
#include <vector>

namespace toolkit {

/// True when a file name matches a pattern such as "*.jpg" or "*.jpg;*.png".
/// '*' and '?' are wildcards; letters match ignoring case; ';' separates patterns.
bool MatchesPattern(const std::string& name, const std::string& pattern);

/// Natural, case-insensitive order: "IMG_2" before "IMG_10", whatever the locale.
bool NaturalLess(const std::string& a, const std::string& b);

/// Names (without folder) of the regular files in folder that match pattern,
/// in natural order. Hidden dot-files, folders, FIFOs, devices and links to
/// anything but a regular file are left out. nullopt when the folder cannot be read.
std::optional<std::vector<std::string>> ListFiles(const std::string& folder, const std::string& pattern);

/// Names of the subfolders of folder (links to folders included, dot-folders left out),
/// in natural order. nullopt when the folder cannot be read.
std::optional<std::vector<std::string>> ListSubfolders(const std::string& folder);

} // namespace toolkit
