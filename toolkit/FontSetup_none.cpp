#include "toolkit/detail/FontSetup.h"

namespace toolkit {

// Qt's own font setup is quick where fontconfig is not used.
void ReadFontSetupAhead() {}

} // namespace toolkit
