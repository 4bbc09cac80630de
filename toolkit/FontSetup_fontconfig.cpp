#include "toolkit/detail/FontSetup.h"

#include <fontconfig/fontconfig.h>

#include <thread>

namespace toolkit {

// Qt reads the configuration on the window's thread with its first text,
// tens of files parsed. Read here first, fontconfig hands Qt the same one:
// it keeps a single current configuration, made by whichever asks first.
void ReadFontSetupAhead()
{
    std::thread([] { FcInit(); }).detach();
}

} // namespace toolkit
