#pragma once
// The viewer's place in the Options window's file list, kept for the whole run.

#include <cstdint>
#include <string>

/// The position the viewer last stepped to, whether or not an entry stands there.
extern std::int16_t PictureIndex;
/// The full path of the picture last stepped to: the list's folder, "/" and the name.
extern std::string PicturePath;

/// value as a position; one that does not fit in 16 bits raises "Overflow".
std::int16_t ToIndex(int value);

/// Back to the values at start (tests).
void ResetState();
