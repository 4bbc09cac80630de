#pragma once
// How the run hands its results to the window's thread, without knowing the toolkit.

#include <functional>

namespace run {

/// Runs work on the window's thread once its event loop comes to it; callable from any thread.
using Post = std::function<void(std::function<void()>)>;

} // namespace run
