/*
 * Keeps the bytes that decodes hold at one time within kMaxDecodeBytes, letting a decode wait
 * until others give theirs back. ReserveDecode returns a DecodeReservation whose destructor
 * releases the bytes. When a BudgetElsewhere is set, it decides instead, and the count here
 * mirrors it.
 */
#include "pictures/DecodeBudget.h"

#include "pictures/PictureLimits.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace pictures {

namespace {

struct Budget {
    std::mutex mutex;
    std::condition_variable released;
    std::uint64_t reserved = 0;
};

// Never destroyed: a worker may still give bytes back while the program ends.
Budget& TheBudget()
{
    static Budget* budget = new Budget;
    return *budget;
}

// Read anew at each reserve and release, so it has to stay the same while reservations are held,
// or bytes go back to a side that never lent them.
std::atomic<const BudgetElsewhere*> g_elsewhere{nullptr};

thread_local std::chrono::milliseconds t_wait = kDefaultDecodeWait;
// Set per thread, so it must be set on the thread that decodes; the flag itself stays the caller's
// and has to outlive its use here.
thread_local const std::atomic<bool>* t_abandon = nullptr;

void Release(std::uint64_t bytes)
{
    if (const BudgetElsewhere* elsewhere = g_elsewhere.load())
        elsewhere->release(bytes);
    Budget& b = TheBudget();
    {
        std::lock_guard lock(b.mutex);
        b.reserved -= bytes;
    }
    // Wakes all, since waiters want different amounts: what is free now may do for one and not for
    // another.
    b.released.notify_all();
}

} // namespace

DecodeReservation::DecodeReservation(DecodeReservation&& other) noexcept
    : held_(std::exchange(other.held_, false)), bytes_(std::exchange(other.bytes_, 0))
{
}

DecodeReservation& DecodeReservation::operator=(DecodeReservation&& other) noexcept
{
    if (this != &other) {
        if (held_)
            Release(bytes_);
        held_ = std::exchange(other.held_, false);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

DecodeReservation::~DecodeReservation()
{
    if (held_)
        Release(bytes_);
}

DecodeReservation ReserveDecode(std::uint64_t bytes, std::chrono::milliseconds wait)
{
    DecodeReservation out;
    out.bytes_ = bytes;
    // Waiting could never make room for this much, so it is refused at once.
    if (bytes > kMaxDecodeBytes)
        return out;
    Budget& b = TheBudget();
    if (const BudgetElsewhere* elsewhere = g_elsewhere.load()) {
        if (!elsewhere->reserve(bytes))
            return out;
        std::lock_guard lock(b.mutex);
        b.reserved += bytes; // mirrored, so that this process knows what it holds
        out.held_ = true;
        return out;
    }
    const auto until = std::chrono::steady_clock::now() + wait;
    std::unique_lock lock(b.mutex);
    // In slices, so that an abandoned decode stops waiting at once.
    while (b.reserved + bytes > kMaxDecodeBytes) {
        const auto now = std::chrono::steady_clock::now();
        // Room is checked before time, so a wait of zero still succeeds when the bytes are free.
        if (now >= until || DecodeAbandoned())
            return out;
        b.released.wait_for(lock, std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(10)));
    }
    b.reserved += bytes;
    out.held_ = true;
    return out;
}

void SetBudgetElsewhere(const BudgetElsewhere* elsewhere) { g_elsewhere = elsewhere; }

void SetDecodeWaitForThisThread(std::chrono::milliseconds wait) { t_wait = wait; }

std::chrono::milliseconds DecodeWaitForThisThread() { return t_wait; }

void SetAbandonFlagForThisThread(const std::atomic<bool>* flag) { t_abandon = flag; }

const std::atomic<bool>* AbandonFlagForThisThread() { return t_abandon; }

bool DecodeAbandoned() { return t_abandon && t_abandon->load(std::memory_order_relaxed); }

bool FailedForNow(const std::string& error)
{
    // Compares the whole text, so a message passed on with words added no longer counts as
    // temporary.
    return error == message::kBudgetBusy || error == message::kAbandoned;
}

std::uint64_t DecodeBytesReserved()
{
    Budget& b = TheBudget();
    std::lock_guard lock(b.mutex);
    return b.reserved;
}

const char* ReserveForThisThread(std::uint64_t bytes, DecodeReservation& reservation)
{
    // Bytes the reservation already holds still count during this request; the assignment gives
    // them back even when the new request is refused.
    reservation = ReserveDecode(bytes, DecodeWaitForThisThread());
    if (reservation.held())
        return nullptr;
    return DecodeAbandoned() ? message::kAbandoned : message::kBudgetBusy;
}

} // namespace pictures
