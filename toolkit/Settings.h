#pragma once
// The per-user settings store: application, section and key address a text value.

#include <string>

namespace toolkit {

struct SaveResult {
    bool ok = true;
    std::string description; ///< when not ok: "Settings could not be saved to <file>: <reason>"
};

/// The stored value, or def when the key was never written (or the store cannot be read).
std::string GetSetting(const std::string& app, const std::string& section,
                       const std::string& key, const std::string& def);

/// Stores value; it has reached the file when this returns ok.
SaveResult SaveSetting(const std::string& app, const std::string& section,
                       const std::string& key, const std::string& value);

/// The file that holds application app's settings.
std::string SettingsFilePath(const std::string& app);

} // namespace toolkit
