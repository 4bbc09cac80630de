#pragma once
// A decode that nobody wants any more gives up early: the thread that runs it
// lends the decoders a flag, and they poll it at every scanline strip and
// every scan (internal to sorvane_pictures).

#include <atomic>

namespace pictures {

inline thread_local const std::atomic<bool>* t_decodeCancel = nullptr;
inline thread_local bool t_decodeGaveUp = false;

// Polled by the decoders; true means stop now, whatever has been decoded.
inline bool DecodeCancelled()
{
    if (!t_decodeCancel || !t_decodeCancel->load(std::memory_order_relaxed))
        return false;
    t_decodeGaveUp = true;
    return true;
}

// While it lives, decodes on this thread give up once flag is raised.
class CancelDecodesWith {
public:
    explicit CancelDecodesWith(const std::atomic<bool>* flag) : before_(t_decodeCancel)
    {
        t_decodeCancel = flag;
        t_decodeGaveUp = false;
    }
    ~CancelDecodesWith() { t_decodeCancel = before_; }
    /// A decoder saw the flag and stopped short.
    bool GaveUp() const { return t_decodeGaveUp; }
    CancelDecodesWith(const CancelDecodesWith&) = delete;
    CancelDecodesWith& operator=(const CancelDecodesWith&) = delete;

private:
    const std::atomic<bool>* before_;
};

} // namespace pictures
