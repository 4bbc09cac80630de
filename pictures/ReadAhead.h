#pragma once
// The one picture decoded ahead, on one worker thread, while the user looks
// at the picture on show.

#include "pictures/PictureFile.h"

#include <optional>
#include <string>

namespace pictures {

/// Starts decoding path for request on the worker, replacing any earlier job
/// and result: at most one result is ever kept.
void StartReadAhead(const std::string& path, const PictureRequest& request);

/// The decoded picture when it is exactly what a load of path for request
/// would give now: same path, request, and the same file on disk. The result
/// is given up either way. A job still running for the same path and request
/// is waited for, since the step would decode the same thing anyway.
std::optional<PictureLoad> TakeReadAhead(const std::string& path, const PictureRequest& request);

/// Reading ahead is on unless switched off; off, every load decodes when asked.
void SetReadAhead(bool on);

namespace testing {
/// Returns once the worker has nothing left to do.
void WaitForReadAhead();
} // namespace testing

} // namespace pictures
