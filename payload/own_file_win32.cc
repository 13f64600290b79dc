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

// UTF-16 of a UTF-8 path; false when it is not valid UTF-8.
bool WideOf(const std::string& text, std::wstring& out) {
  out.clear();
  if (text.empty()) return true;
  const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                       (int)text.size(), nullptr, 0);
  if (size <= 0) return false;
  out.resize((size_t)size);
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), (int)text.size(), &out[0], size);
  return true;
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
  std::wstring wide;
  if (!WideOf(path, wide) || wide.find(L'\0') != std::wstring::npos) {
    errno = EINVAL;
    return -1;
  }
  // A path near MAX_PATH or longer opens only in its \\?\ form (as the engine's file
  // strategy opens it): an installer saved deep in a folder tree must still find itself.
  if (wide.size() >= MAX_PATH - 12 && wide.compare(0, 4, L"\\\\?\\") != 0) {
    const DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    std::wstring full(size, L'\0');
    const DWORD got = size == 0 ? 0 : GetFullPathNameW(wide.c_str(), size, &full[0], nullptr);
    if (got > 0 && got < size) {
      full.resize(got);
      wide = full.compare(0, 2, L"\\\\") == 0 ? L"\\\\?\\UNC\\" + full.substr(2)
                                               : L"\\\\?\\" + full;
    }
  }
  return _wsopen(wide.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT, _SH_DENYNO);
}

}  // namespace vessel
