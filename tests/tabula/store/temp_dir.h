// Scratch directories for tests that need real files (file strategies, mapped columns,
// installer sources), removed with everything in them when the test ends.
#ifndef TESTS_TABULA_STORE_TEMP_DIR_H_
#define TESTS_TABULA_STORE_TEMP_DIR_H_

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/tabula_store_XXXXXX";
    const char* made = mkdtemp(pattern);
    _path = made != nullptr ? made : "";
  }
  ~TempDir() {
    Clear();
    rmdir(_path.c_str());
  }

  // Removes every file of the directory.
  void Clear() const {
    if (DIR* dir = opendir(_path.c_str())) {
      while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") unlink((_path + "/" + name).c_str());
      }
      closedir(dir);
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string File(const std::string& name) const { return _path + "/" + name; }

  // Writes bytes to a file in the directory and returns its path.
  std::string Write(const std::string& name, const std::string& bytes) const {
    const std::string path = File(name);
    FILE* f = fopen(path.c_str(), "wb");
    if (f != nullptr) {
      fwrite(bytes.data(), 1, bytes.size(), f);
      fclose(f);
    }
    return path;
  }

  static std::string Read(const std::string& path) {
    std::string bytes;
    if (FILE* f = fopen(path.c_str(), "rb")) {
      char chunk[4096];
      size_t n;
      while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) bytes.append(chunk, n);
      fclose(f);
    }
    return bytes;
  }

 private:
  std::string _path;
};

// A folder of its own under /tmp holding the files given (name -> bytes), removed with
// the object: the source of an installer, say.
class TempFolder {
 public:
  explicit TempFolder(const std::vector<std::pair<std::string, std::string>>& files) {
    char pattern[] = "/tmp/tabula_folder_XXXXXX";
    _path = mkdtemp(pattern) != nullptr ? pattern : "";
    for (const auto& file : files) {
      _names.push_back(_path + "/" + file.first);
      if (FILE* f = fopen(_names.back().c_str(), "wb")) {
        fwrite(file.second.data(), 1, file.second.size(), f);
        fclose(f);
      }
    }
  }
  ~TempFolder() {
    for (const std::string& name : _names) unlink(name.c_str());
    rmdir(_path.c_str());
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return _path; }

 private:
  std::string _path;
  std::vector<std::string> _names;
};

#endif  // TESTS_TABULA_STORE_TEMP_DIR_H_
