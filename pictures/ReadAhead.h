#pragma once
// Pictures decoded ahead on idle cores while the user looks at the picture on
// show: the ones a step may show next, in the form that step will ask for.

#include "pictures/PictureFile.h"

#include <optional>
#include <string>
#include <vector>

namespace pictures {

/// A load that a later step may ask for.
struct AheadTarget {
    std::string path;
    PictureRequest request; ///< Clip or Scale; a Whole target is left out
};

/// Replaces what is wanted ahead, the most wanted first. Results for targets
/// still wanted are kept, and so is the last load; a decode no longer wanted
/// is abandoned at its next scanline or scan, and nothing else is kept.
void ReadAhead(const std::vector<AheadTarget>& targets);

/// Loads path for request, from a finished read-ahead when it is exactly what
/// a load would give now (same path, same request, the same file on disk),
/// else afresh on the calling thread. Never waits for a decode under way: one
/// for this very load is abandoned. The result is kept, since a step back may
/// want it again. With joinUnderWay (never on the window's thread), a decode
/// of just this under way is waited for instead, until the calling thread's
/// load is abandoned.
PictureLoad LoadThroughReadAhead(const std::string& path, const PictureRequest& request, bool joinUnderWay = false);

/// The finished read-ahead for path and request, when it is exactly what a
/// load would give now; nullopt otherwise. Never decodes, never waits, and
/// leaves a decode of it under way going, for a load off the window's thread
/// to wait for.
std::optional<PictureLoad> TakeReadAhead(const std::string& path, const PictureRequest& request);

/// Reading ahead is on unless switched off; off, every load decodes when asked
/// and nothing is kept.
void SetReadAhead(bool on);

namespace testing {
/// Returns once every target is decoded or abandoned.
void WaitForReadAhead();

struct ReadAheadCounts {
    int started = 0;   ///< decodes begun on a worker
    int abandoned = 0; ///< of those, given up half-way by the decoder
    int hits = 0;      ///< loads served from a finished read-ahead
};
ReadAheadCounts Counts();
} // namespace testing

} // namespace pictures
