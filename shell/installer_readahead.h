// Packs inflated ahead of an install (installer_package.cc, extractin). An install writes the
// files of a payload one after the other, and most of them lie in packs: 256 KB of files
// stored together, compressed. Inflating a pack and writing its files are independent work,
// so a worker thread inflates the packs the install will want next while the interpreter's
// thread writes the files of the one it has.
//
// The worker never touches the payload's storage, which belongs to the interpreter's thread:
// that thread copies a pack's stored bytes out (Loader) and the worker gets only those. The
// worker checks what it inflates as the payload's own reader does (exactly size bytes, from
// exactly the stored bytes, of CRC-32 crc); a pack it cannot vouch for is handed over as not
// done, and the caller then reads it the usual way, which finds and names the damage.
#ifndef SHELL_INSTALLER_READAHEAD_H_
#define SHELL_INSTALLER_READAHEAD_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace installer_readahead {

// The stored form of one pack, as its row holds it.
struct StoredPack {
  std::string stored;  // the row's contents, compressed unless exactly size bytes long
  int64_t size = 0;    // the bytes it holds once inflated
  int64_t crc = 0;     // their CRC-32
};

// Fills out with the stored form of pack; false when the pack is not one to read ahead (no
// such row, a size out of bounds): the caller then reads it itself when it wants it.
using Loader = std::function<bool(int pack, StoredPack& out)>;

// Whether stored inflates (or, when it is exactly size bytes long, is) exactly size bytes of
// CRC-32 crc, with nothing after the compressed data; the bytes then go to out.
bool InflateChecked(const StoredPack& pack, std::string& out);

class PackReadahead {
 public:
  PackReadahead() = default;
  PackReadahead(const PackReadahead&) = delete;
  PackReadahead& operator=(const PackReadahead&) = delete;
  ~PackReadahead() { Stop(); }

  // Reads ahead the packs of payload serial in the order of plan, at most kAhead at a time,
  // each loaded through load on the calling thread. Replaces an earlier plan.
  void Start(int serial, std::vector<int> plan, Loader load);
  // Ends the reading ahead: the worker stops and what it held is given up.
  void Stop();
  // The checked bytes of pack of payload serial into out, when the plan holds it: waits for
  // the worker when it is still at it, and gives up the packs planned before it (the install
  // no longer wants them). False (out unchanged) when the plan does not hold it or the worker
  // could not vouch for it.
  bool Take(int serial, int pack, std::string& out);

 private:
  // Packs inflated or being inflated beyond the one the install is writing: a few, so that
  // the worker stays ahead across small folders, and memory stays at a few packs.
  static constexpr size_t kAhead = 4;

  struct Job {
    int pack = 0;
    StoredPack stored;
    bool started = false;
    bool done = false;
    bool sound = false;
    std::string bytes;
  };

  void TopUp();
  void Work();

  // The interpreter's thread only.
  int _serial = 0;
  std::vector<int> _plan;
  size_t _next = 0;
  Loader _load;
  // Shared with the worker, under _mutex.
  std::mutex _mutex;
  std::condition_variable _changed;
  std::deque<std::shared_ptr<Job>> _jobs;
  bool _stopping = false;
  std::thread _worker;
};

}  // namespace installer_readahead

#endif  // SHELL_INSTALLER_READAHEAD_H_
