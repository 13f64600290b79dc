// MinGW-w64's <fcntl.h> and the POSIX calls it lacks (compat/win32/posix.h).
#include_next <fcntl.h>
#include "compat/win32/posix.h"
