#pragma once
// Decoding in helper processes of our own, each confined to the one file it
// is handed: a decoder that crashes, runs out of memory or loops takes down
// only its helper, which is replaced. One .cpp per platform; where there are
// no helpers, the decode runs in this process.

#include "pictures/PictureScheduler.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pictures {

struct EarlyPictures;

struct HelperSettings {
    std::string program;   ///< the helper executable, as DecoderProgram() finds it
    int helpers = 1;       ///< the most at once, each kept busy by one caller at a time
    /// Started at once, for the first picture and what is read ahead around it.
    int startWith = 1;
    /// Each helper holds memory of its own: beyond those started at once
    /// they start as decodes ask for them, and an idle one beyond the spares
    /// ends once it has been idle this long; the last one stays.
    std::chrono::milliseconds idleEnd{1000};
    /// Kept idle beside those busy, so that no decode waits for one to start.
    int spares = 1;
    std::chrono::milliseconds cpuLimit{15000}; ///< of one decode, before it is stopped
    /// Address space a helper may take beyond its own at start. Decodes
    /// reserve from the program's budget; a helper's room follows what it holds.
    std::uint64_t memoryLimit = std::uint64_t(1) << 30;
};

/// $SORVANE_DECODER when set, else sorvane-decoder beside the running
/// executable or in its ../libexec/sorvane, else the one of the build tree
/// (builds with tests only); empty when there is none.
std::string DecoderProgram();

class DecoderHelpers {
public:
    explicit DecoderHelpers(HelperSettings settings);
    /// Ends every helper.
    ~DecoderHelpers();
    DecoderHelpers(const DecoderHelpers&) = delete;
    DecoderHelpers& operator=(const DecoderHelpers&) = delete;

    /// Opens the file here and hands it to an idle helper (waiting for one),
    /// with coarse pictures and the budget's reservations passed through.
    /// A helper that ends, overruns its time or answers out of turn gives
    /// "the decoder crashed", "too large to show" or "took too long".
    PictureLoad Decode(const DecodeCall& call);

    /// The helpers' process ids now, once those asked for have started.
    std::vector<long> Processes() const;
    /// Helpers started so far, those ended included.
    int Started() const;
    /// Bytes the helpers have read from files, those ended included.
    long long BytesRead() const;
    /// Helpers started in place of ones that ended.
    int Replaced() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

/// A DecodeFunction through helpers, shared by whoever holds it.
DecodeFunction ThroughHelpers(std::shared_ptr<DecoderHelpers> helpers);

/// What a helper runs on the file it is handed.
using HelperDecode = PictureLoad (*)(int fd, std::uint64_t size, const PictureRequest& request,
                                     const EarlyPictures* early);

/// What a helper loads before it confines itself (PrepareDecoders): handed
/// in by the helper executable, so that the program's side of the helpers
/// links no decoder.
using HelperPrepare = void (*)();

/// The helper executable's body: prepares and confines itself, then decodes
/// what the program hands over until the program goes away.
int RunDecoderHelper(int argc, char** argv, HelperDecode decode, HelperPrepare prepare);

} // namespace pictures
