#pragma once
// The viewer's place in the Options window's file list, kept for the whole run.

#include "run/PictureList.h"

#include <cstdint>
#include <string>

/// The position the viewer last stepped to, whether or not an entry stands
/// there; -1 before the first step, so that the first Next shows the first entry.
extern std::int32_t PictureIndex;
/// The full path of the picture last stepped to: the list's folder, "/" and the name.
extern std::string PicturePath;

/// The application name the settings are stored under.
inline constexpr char kSettingsApp[] = "Ostrelle";

/// The list as read, which the Options window's file list shows. It outlives
/// that window, so that a window made again goes on from the same list.
run::PictureList& ThePictureList();

/// Back to the values at start (tests).
void ResetState();
