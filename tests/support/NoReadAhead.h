#pragma once
// Every step decodes when asked, as for a picture the read-ahead has not reached.

#include "pictures/PictureScheduler.h"

class NoReadAhead {
public:
    NoReadAhead() { pictures::PictureScheduler::Shared().SetReadAhead(false); }
    ~NoReadAhead() { pictures::PictureScheduler::Shared().SetReadAhead(true); }
    NoReadAhead(const NoReadAhead&) = delete;
    NoReadAhead& operator=(const NoReadAhead&) = delete;
};
