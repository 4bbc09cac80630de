/*
 * Decodes in the calling process through DecodeFile, so the settings are dropped, no state is kept
 * and the counts stay at zero.
 */
#include "pictures/DecoderHelpers.h"

// Where there are no helper processes, decodes run in this process.

namespace pictures {

struct DecoderHelpers::State {};

std::string DecoderProgram() { return {}; }

DecoderHelpers::DecoderHelpers(HelperSettings) : state_(std::make_unique<State>()) {}
DecoderHelpers::~DecoderHelpers() = default;
PictureLoad DecoderHelpers::Decode(const DecodeCall& call)
{
    PictureLoad load = DecodeFile(call);
    // DecodeFile's picture is reduced to the box only for Scale; with another fit it goes back as
    // decoded.
    return call.request.fit == PictureRequest::Fit::Scale ? ReducedToFit(std::move(load), call.request.box) : load;
}
std::vector<long> DecoderHelpers::Processes() const { return {}; }
long long DecoderHelpers::BytesRead() const { return 0; }
int DecoderHelpers::Started() const { return 0; }
int DecoderHelpers::Replaced() const { return 0; }

DecodeFunction ThroughHelpers(std::shared_ptr<DecoderHelpers> helpers)
{
    return [helpers = std::move(helpers)](const DecodeCall& call) { return helpers->Decode(call); };
}

// main returns this as the exit status, so a helper started here ends at once as failed.
int RunDecoderHelper(int, char**, HelperDecode, HelperPrepare) { return 1; }

} // namespace pictures
