#pragma once
// The per-user settings store: application, section and key address a text value.
// One INI file per application, readable and writable by QSettings(IniFormat).

#include <string>

namespace files {

struct SaveResult {
    bool ok = true;
    std::string description; ///< when not ok: "Settings could not be saved to <file>: <reason>"
};

/// The stored value, or def when the key was never written (or the store cannot be read:
/// then a SaveSetting of def for this key writes nothing and fails, so that a passing
/// read error does not replace the value the file holds).
/// An empty stored value is returned as "", not as def. Each call reads the file, so
/// values written meanwhile by another running copy are seen.
std::string GetSetting(const std::string& app, const std::string& section,
                       const std::string& key, const std::string& def);

/// Stores value; it has reached the disk when this returns ok. A value equal to the
/// stored one writes nothing at all. Only this key's entry changes: other keys,
/// sections and comments in the file stay as they are, including ones another
/// process wrote since. The file is replaced atomically. On failure
/// nothing is kept in memory: the next call tries again from scratch.
SaveResult SaveSetting(const std::string& app, const std::string& section,
                       const std::string& key, const std::string& value);

/// The file that holds application app's settings:
/// $XDG_CONFIG_HOME/<app>/<app>.conf, or ~/.config/<app>/<app>.conf when
/// XDG_CONFIG_HOME is unset or not absolute. The variable is read on each call.
std::string SettingsFilePath(const std::string& app);

/// What the user should hear of once: a settings file beyond 1 MiB, kept aside as
/// <file>.bad unread. Empty when there is nothing; taking it clears it.
std::string TakeSettingsNotice();

/// Forgets which settings files this process has already checked for damage (an
/// unparsable file, one that is not a regular file or one beyond 1 MiB is moved
/// aside to <file>.bad, .bad.1, ... once, at first use), and what reads failed.
/// For tests that point XDG_CONFIG_HOME elsewhere.
void ResetSettingsCache();

} // namespace files
