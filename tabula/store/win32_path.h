// The name Windows opens a file of the engine by (Windows builds only; strategy_win32.cc):
// shared with the runtime's own opens, so that both reach every path the same way.
#ifndef TABULA_STORE_WIN32_PATH_H_
#define TABULA_STORE_WIN32_PATH_H_

#include <string>

// The UTF-16 form of a UTF-8 path, absolute with the \\?\ prefix when it is long; empty (the
// last error set) for a name that is not valid UTF-8 or is empty.
std::wstring f4_WindowsPath(const char* path);

#endif  // TABULA_STORE_WIN32_PATH_H_
