// The runtime's own file on Windows: the module's path from GetModuleFileNameW, and files
// opened by their UTF-16 names, so that an installer in a folder with any name finds itself.
// Windows keeps a running executable's bytes from being written, but lets its name be taken
// over (rename, then a new file in its place); the path is read once, at start, and the same
// check reads the file by that path, so a file put there later is what the check refuses or
// passes as a whole.
#include <windows.h>

#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <vector>

#include "payload/own_file.h"
#include "tabula/store/win32_path.h"

namespace vessel {
namespace {

std::string Utf8Of(const wchar_t* text, size_t length) {
  if (length == 0) return "";
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, (int)length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return "";
  std::string out((size_t)size, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, (int)length, &out[0], size, nullptr, nullptr);
  return out;
}

}  // namespace

std::string OwnExecutablePath() {
  // Paths may be longer than MAX_PATH: the buffer grows until the name fits.
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), (DWORD)path.size());
    if (n == 0) return "";
    if (n < path.size()) return Utf8Of(path.data(), n);
    if (path.size() >= 32768) return "";
    path.resize(path.size() * 2);
  }
}

int OpenOwnExecutable() {
  const std::string path = OwnExecutablePath();
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  return OpenForReading(path);
}

int OpenForReading(const std::string& path) {
  // The engine's form of the name: UTF-16, with the \\?\ prefix when it is long, so that an
  // installer saved deep in a folder tree still finds itself.
  const std::wstring wide =
      path.find('\0') == std::string::npos ? f4_WindowsPath(path.c_str()) : std::wstring();
  if (wide.empty()) {
    errno = EINVAL;
    return -1;
  }
  return _wsopen(wide.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT, _SH_DENYNO);
}

}  // namespace vessel
