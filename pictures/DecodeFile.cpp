// The decode in this process, apart from the scheduler: a program whose
// decodes all run in helpers then links none of the decoders' libraries,
// which would cost each start their loading.

#include "pictures/DecodeBudget.h"
#include "pictures/PictureFile.h"
#include "pictures/PictureScheduler.h"
#include "pictures/ProgressiveJpeg.h"

#include <chrono>

namespace pictures {

namespace {

// A decode on a worker waits this long at most for the budget in one go,
// and then starts waiting again, for as long as it is wanted.
constexpr std::chrono::hours kBudgetWait{24};

} // namespace

PictureLoad DecodeFile(const DecodeCall& call)
{
    SetAbandonFlagForThisThread(&call.cancelled);
    SetDecodeWaitForThisThread(std::chrono::duration_cast<std::chrono::milliseconds>(kBudgetWait));
    const EarlyPictures early{[&call] { return !call.cancelled.load(); }, call.coarse};
    PictureLoad load = LoadPictureFile(call.path, call.request, &early);
    SetAbandonFlagForThisThread(nullptr);
    return load;
}

} // namespace pictures
