// A scratch directory for tests that need real files (file strategies, mapped columns),
// removed with everything in it when the test ends.
#ifndef TESTS_TABULA_STORE_TEMP_DIR_H_
#define TESTS_TABULA_STORE_TEMP_DIR_H_

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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

#endif  // TESTS_TABULA_STORE_TEMP_DIR_H_
