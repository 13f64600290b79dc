// Memory mappings of files for the Windows runtime (compat/win32/posix.h).
#include "compat/win32/posix.h"
