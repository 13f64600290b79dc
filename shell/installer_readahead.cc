// Payload bytes inflated ahead of an install on a worker thread (installer_readahead.h).
#include "shell/installer_readahead.h"

#include <zlib.h>

#include <algorithm>
#include <utility>

namespace installer_readahead {

namespace {

// Holds a mutex while in scope, and waits on a condition with it.
class Lock {
 public:
  explicit Lock(pthread_mutex_t& mutex) : _mutex(mutex) { pthread_mutex_lock(&_mutex); }
  ~Lock() {
    if (_held) pthread_mutex_unlock(&_mutex);
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  void Unlock() {
    pthread_mutex_unlock(&_mutex);
    _held = false;
  }
  void Relock() {
    pthread_mutex_lock(&_mutex);
    _held = true;
  }
  // Waits on changed until ready() holds (checked with the mutex held).
  template <typename Ready>
  void Wait(pthread_cond_t& changed, Ready ready) {
    while (!ready()) pthread_cond_wait(&changed, &_mutex);
  }

 private:
  pthread_mutex_t& _mutex;
  bool _held = true;
};

}  // namespace

bool InflateChecked(const StoredBytes& held, std::string& out) {
  if (held.size < 0 || held.size > UINT32_MAX || held.crc < 0 || held.crc > 0xFFFFFFFFLL)
    return false;
  std::string bytes;
  // Stored compressed exactly when the stored length differs from the size.
  if (held.stored.size() == static_cast<size_t>(held.size)) {
    bytes = held.stored;
  } else {
    bytes.resize(static_cast<size_t>(held.size));
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return false;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(held.stored.data()));
    zs.avail_in = static_cast<uInt>(held.stored.size());
    zs.next_out = reinterpret_cast<Bytef*>(&bytes[0]);
    zs.avail_out = static_cast<uInt>(bytes.size());
    // Room for exactly size bytes: a stream that makes more stops short of its end, one that
    // makes fewer ends early, and bytes after its end stay unread. All three are damage.
    const int code = inflate(&zs, Z_FINISH);
    const bool whole = code == Z_STREAM_END && zs.avail_in == 0 && zs.avail_out == 0;
    inflateEnd(&zs);
    if (!whole) return false;
  }
  const uLong crc = crc32(crc32(0, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()),
                          static_cast<uInt>(bytes.size()));
  if (static_cast<int64_t>(crc) != held.crc) return false;
  out = std::move(bytes);
  return true;
}

void Readahead::Start(int serial, std::vector<Holder> plan, Loader load) {
  Stop();
  _serial = serial;
  _plan = std::move(plan);
  _next = 0;
  _load = std::move(load);
  _stopping = false;
  // Without a worker nothing is read ahead, and extractin reads all itself.
  _working = pthread_create(&_worker, nullptr, &Readahead::WorkOn, this) == 0;
  if (_working) TopUp();
}

void Readahead::Stop() {
  if (_working) {
    {
      Lock lock(_mutex);
      _stopping = true;
    }
    pthread_cond_broadcast(&_changed);
    pthread_join(_worker, nullptr);
    _working = false;
  }
  _jobs.clear();
  _plan.clear();
  _next = 0;
  _load = nullptr;
}

bool Readahead::Take(int serial, const Holder& holder, int64_t size, int64_t crc,
                     std::string& out) {
  if (!_working || serial != _serial) return false;
  bool sound;
  {
    Lock lock(_mutex);
    auto found = std::find_if(_jobs.begin(), _jobs.end(),
                              [&holder](const JobPtr& job) { return job->holder == holder; });
    if (found == _jobs.end()) return false;
    // The install went past the rows before it (files it left to the mount, say): the
    // worker leaves them. Once the one wanted is done the worker is on none of them (it
    // works on one job at a time, in order), and they go.
    for (auto before = _jobs.begin(); before != found; ++before) (*before)->dropped = true;
    Job* job = found->get();
    lock.Wait(_changed, [job] { return job->done; });
    sound = job->sound && job->stored.size == size && job->stored.crc == crc;
    if (sound) out = std::move(job->bytes);
    _jobs.erase(_jobs.begin(), found + 1);
  }
  TopUp();
  return sound;
}

// Loads the next rows of the plan until kAhead are queued. The loading reads the storage, so
// it runs here, on the interpreter's thread, outside the lock.
void Readahead::TopUp() {
  for (;;) {
    {
      Lock lock(_mutex);
      if (_jobs.size() >= kAhead) return;
    }
    if (_next >= _plan.size()) return;
    JobPtr job(new Job);
    job->holder = _plan[_next++];
    if (!_load(job->holder, job->stored)) continue;
    {
      Lock lock(_mutex);
      _jobs.push_back(std::move(job));
    }
    pthread_cond_broadcast(&_changed);
  }
}

void* Readahead::WorkOn(void* self) {
  static_cast<Readahead*>(self)->Work();
  return nullptr;
}

// The worker: inflates the first queued job not yet begun nor given up, until told to stop.
// A job stays in the queue while the worker is at it (Take and Stop wait for that).
void Readahead::Work() {
  Lock lock(_mutex);
  for (;;) {
    Job* job = nullptr;
    lock.Wait(_changed, [this, &job] {
      if (_stopping) return true;
      for (const JobPtr& queued : _jobs) {
        if (!queued->started && !queued->dropped) {
          job = queued.get();
          return true;
        }
      }
      return false;
    });
    if (_stopping) return;
    job->started = true;
    lock.Unlock();
    std::string bytes;
    const bool sound = InflateChecked(job->stored, bytes);
    lock.Relock();
    job->sound = sound;
    job->bytes = std::move(bytes);
    job->done = true;
    pthread_cond_broadcast(&_changed);
  }
}

}  // namespace installer_readahead
