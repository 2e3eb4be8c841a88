// The registry of installed areas is header-only (installed.hpp); area-specific helpers go beside this file.
#include "quilmet/platform/installed.hpp"
