// Payload bytes inflated ahead of an install (installer_package.cc, extractin). An install
// writes the files of a payload one after the other, and they lie compressed in packs (256
// KB of files stored together) or, when larger, in rows of their own. Inflating and writing
// are independent work, so a worker thread inflates the packs and rows the install will
// want next while the interpreter's thread writes the files of the one it has.
//
// The worker never touches the payload's storage, which belongs to the interpreter's thread:
// that thread copies a row's stored bytes out (Loader) and the worker gets only those. The
// worker checks what it inflates as the payload's own reader does (exactly size bytes, from
// exactly the stored bytes, of CRC-32 crc); bytes it cannot vouch for are handed over as not
// done, and the caller then reads them the usual way, which finds and names the damage.
//
// The thread, its lock and its condition are POSIX threads' own (winpthreads on Windows),
// not std::mutex: the static runtimes link a C++ library configured for glibc against
// musl, and its std::mutex takes no lock where it finds no glibc thread library to look for.
#ifndef SHELL_INSTALLER_READAHEAD_H_
#define SHELL_INSTALLER_READAHEAD_H_

#include <pthread.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace installer_readahead {

// A row that holds bytes: a file row (row of the files of directory row dir), or, with dir
// kPackRows, the pack numbered row.
struct Holder {
  static constexpr int kPackRows = -1;
  int dir = kPackRows;
  int row = 0;
  bool operator==(const Holder& other) const { return dir == other.dir && row == other.row; }
};

// The stored form of bytes, as their row holds them.
struct StoredBytes {
  std::string stored;  // the row's contents, compressed unless exactly size bytes long
  int64_t size = 0;    // the bytes it holds once inflated
  int64_t crc = 0;     // their CRC-32
};

// Fills out with the stored form of what holder holds; false when it is not one to read
// ahead (no such row, a size out of bounds): the caller then reads it itself when it wants it.
using Loader = std::function<bool(const Holder& holder, StoredBytes& out)>;

// Whether stored inflates (or, when it is exactly size bytes long, is) exactly size bytes of
// CRC-32 crc, with nothing after the compressed data; the bytes then go to out.
bool InflateChecked(const StoredBytes& stored, std::string& out);

class Readahead {
 public:
  Readahead() = default;
  Readahead(const Readahead&) = delete;
  Readahead& operator=(const Readahead&) = delete;
  ~Readahead() { Stop(); }

  // Reads ahead what the holders of payload serial hold, in the order of plan, at most
  // kAhead at a time, each loaded through load on the calling thread. Replaces an earlier
  // plan.
  void Start(int serial, std::vector<Holder> plan, Loader load);
  // Ends the reading ahead: the worker stops and what it held is given up.
  void Stop();
  // The checked bytes of holder of payload serial into out, when the plan holds it: waits
  // for the worker when it is still at it, and gives up what was planned before it (the
  // install no longer wants that). False (out unchanged) when the plan does not hold it, the
  // worker could not vouch for it, or it was checked against another size or CRC-32 than
  // size and crc, the row's now (a script may have changed the row since it was loaded).
  bool Take(int serial, const Holder& holder, int64_t size, int64_t crc, std::string& out);

 private:
  // Rows inflated or being inflated beyond the one the install is writing: a few, so that
  // the worker stays ahead across small folders, and memory stays at a few packs (or files
  // of at most a piece, 1 MB).
  static constexpr size_t kAhead = 4;

  struct Job {
    Holder holder;
    StoredBytes stored;
    bool started = false;
    bool dropped = false;  // given up by the install before the worker began it
    bool done = false;
    bool sound = false;
    std::string bytes;
  };

  void TopUp();
  void Work();
  static void* WorkOn(void* self);

  // The interpreter's thread only.
  int _serial = 0;
  std::vector<Holder> _plan;
  size_t _next = 0;
  Loader _load;
  bool _working = false;
  pthread_t _worker{};
  // Shared with the worker, under _mutex; _changed tells of any change to them.
  pthread_mutex_t _mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t _changed = PTHREAD_COND_INITIALIZER;
  // Owned by the queue alone: shared_ptr would count its owners without atomics in the
  // static runtimes, for the same reason as std::mutex.
  using JobPtr = std::unique_ptr<Job>;
  std::deque<JobPtr> _jobs;
  bool _stopping = false;
};

}  // namespace installer_readahead

#endif  // SHELL_INSTALLER_READAHEAD_H_
