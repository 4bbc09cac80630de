#include "winhelpers/Module1.h"
