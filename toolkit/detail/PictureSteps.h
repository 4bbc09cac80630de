#pragma once
// Private to the layer: loads for a picture box that show a large progressive
// JPEG from its first scans and sharpen it later through the box's Refined.

#include "pictures/PictureRequest.h"

#include <optional>
#include <string>

namespace toolkit {

class PictureBox;

/// The newest picture of the decode under way for box, when it is for path
/// and request: the one on show, or the sharper one that Refined announced.
/// Once the full picture is taken, nothing is pending any more.
std::optional<pictures::PictureLoad> TakePendingPicture(const std::string& path, const pictures::PictureRequest& request,
                                                        const PictureBox& box);
/// Loads path for box. A large progressive JPEG gives a coarse picture as soon
/// as its first scan is in; the decode goes on off the window's thread, and
/// each sharper picture, the full one last, is handed to box's Refined through
/// the event loop, for the next load of the same path and request to take.
/// Drops what an earlier load left pending for box first.
pictures::PictureLoad LoadInSteps(const std::string& path, const pictures::PictureRequest& request,
                                  const PictureBox& box);
/// Drops what an earlier load left pending for box, for a load that took its picture elsewhere.
void DropSteps(const PictureBox& box);

namespace testing {
/// Returns once no decode in steps is under way; what it posted may still wait in the event loop.
void WaitForPictureSteps();
} // namespace testing

} // namespace toolkit
