#pragma once
// Private to the layer: a picture box's load that its step does not wait for,
// decoded on a thread of its own, the newest only.

#include "files/FileIdentity.h"
#include "pictures/PictureRequest.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace toolkit {

/// A file's picture, with the identity the file had while it was read: an
/// empty identity when it changed meanwhile, so that it matches no file.
struct LoadedFile {
    pictures::PictureLoad load;
    std::optional<files::FileIdentity> file;
};

/// Loads path for request on the calling thread, through the read-ahead.
LoadedFile LoadFile(const std::string& path, const pictures::PictureRequest& request);

/// One load a box waits for. Touched on the window's thread only, but for
/// abandoned, which the decoder reads.
struct PendingLoad {
    std::string path;
    pictures::PictureRequest request;
    std::optional<files::FileIdentity> fileWhenAsked;
    std::atomic<bool> abandoned{false};
    std::optional<LoadedFile> arrived;
    std::function<void()> onArrival; ///< on the window's thread, unless abandoned first
};

/// Decodes pending off the window's thread. Only the newest load waits: one
/// not begun when another comes is dropped, and one under way gives up at its
/// next scanline or scan once abandoned is set.
void StartLoad(std::shared_ptr<PendingLoad> pending);

namespace testing {
struct LoadCounts {
    int decoded = 0;   ///< loads decoded to the end
    int abandoned = 0; ///< loads dropped before they began or given up half-way
};
LoadCounts Counts();
} // namespace testing

} // namespace toolkit
