#pragma once
// Private to the layer: the platform's font setup, read ahead of the first
// text so that the window's thread finds it ready.

namespace toolkit {

/// Starts reading the system's font configuration on a thread of its own and
/// returns at once. The toolkit's first text takes what it read, or reads it
/// itself if it comes first.
void ReadFontSetupAhead();

} // namespace toolkit
