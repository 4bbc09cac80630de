#pragma once
// Private to the layer: the platform's requests to end a program, such as
// SIGTERM, turned into a call on the window's thread.

#include <functional>

namespace toolkit {

/// From now on, each request to end runs request on the window's thread.
void WatchEndSignals(std::function<void()> request);

} // namespace toolkit
