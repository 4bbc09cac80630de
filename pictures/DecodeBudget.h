#pragma once
// One decoding budget for the whole process: every decode in flight (the
// window's, the read-ahead's, any other thread's) reserves what it will hold
// before it starts and gives it back when it ends, so that all of them
// together stay within kMaxDecodeBytes.

#include "pictures/PictureLimits.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace pictures {

/// Bytes of the budget held by one decode; given back when destroyed.
class DecodeReservation {
public:
    DecodeReservation() = default;
    DecodeReservation(DecodeReservation&& other) noexcept;
    DecodeReservation& operator=(DecodeReservation&& other) noexcept;
    DecodeReservation(const DecodeReservation&) = delete;
    DecodeReservation& operator=(const DecodeReservation&) = delete;
    ~DecodeReservation();

    /// False when the bytes could not be had in time.
    bool held() const { return held_; }
    std::uint64_t bytes() const { return bytes_; }

private:
    friend DecodeReservation ReserveDecode(std::uint64_t, std::chrono::milliseconds);
    bool held_ = false;
    std::uint64_t bytes_ = 0;
};

/// Reserves bytes of the process's budget, waiting up to wait for other
/// decodes to give theirs back (less when the thread's decode is abandoned).
/// Never held when bytes exceed the whole budget.
DecodeReservation ReserveDecode(std::uint64_t bytes, std::chrono::milliseconds wait);

/// Reserves bytes into reservation with the calling thread's wait; nullptr
/// when held, else the reason the load fails (busy or abandoned).
const char* ReserveForThisThread(std::uint64_t bytes, DecodeReservation& reservation);

/// How long LoadPictureFile on the calling thread waits for the budget before
/// it fails with "not enough memory beside the pictures being decoded".
/// kDefaultDecodeWait unless set; a worker that can simply skip may set 0.
inline constexpr std::chrono::milliseconds kDefaultDecodeWait{1000};
void SetDecodeWaitForThisThread(std::chrono::milliseconds wait);
std::chrono::milliseconds DecodeWaitForThisThread();

/// Where a helper process's decodes reserve instead of a budget of its own:
/// the program's, asked over the helper's channel. reserve says whether the
/// bytes are held; it waits as the program's budget does.
struct BudgetElsewhere {
    bool (*reserve)(std::uint64_t bytes);
    void (*release)(std::uint64_t bytes);
};
/// Process-wide, set once before any decode; nullptr for this process's own.
void SetBudgetElsewhere(const BudgetElsewhere* elsewhere);

/// Bytes reserved now, by all threads.
std::uint64_t DecodeBytesReserved();

/// While *flag is set, a LoadPictureFile on the calling thread gives up
/// within a moment (its budget given back) and fails with "abandoned": a
/// worker whose picture is no longer wanted sets it. nullptr (the default)
/// for none; the flag must outlive the loads it is set for.
void SetAbandonFlagForThisThread(const std::atomic<bool>* flag);

/// True when the calling thread's decode is to give up.
bool DecodeAbandoned();

/// The flag set for the calling thread, for a decoder's own threads to take on.
const std::atomic<bool>* AbandonFlagForThisThread();

/// True for a load's error that says nothing of the file itself (the budget
/// stayed taken, the decode was abandoned): a result kept from such a load
/// must not stand for a later one.
bool FailedForNow(const std::string& error);

} // namespace pictures
