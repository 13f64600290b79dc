// MinGW-w64's <unistd.h> and the POSIX calls it lacks (compat/win32/posix.h).
#include_next <unistd.h>
#include "compat/win32/posix.h"
