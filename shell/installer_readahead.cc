// Packs inflated ahead of an install on a worker thread (installer_readahead.h).
#include "shell/installer_readahead.h"

#include <zlib.h>

#include <algorithm>
#include <utility>

namespace installer_readahead {

bool InflateChecked(const StoredPack& pack, std::string& out) {
  if (pack.size < 0 || pack.size > UINT32_MAX || pack.crc < 0 || pack.crc > 0xFFFFFFFFLL)
    return false;
  std::string bytes;
  // Stored compressed exactly when the stored length differs from the size.
  if (pack.stored.size() == static_cast<size_t>(pack.size)) {
    bytes = pack.stored;
  } else {
    bytes.resize(static_cast<size_t>(pack.size));
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return false;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(pack.stored.data()));
    zs.avail_in = static_cast<uInt>(pack.stored.size());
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
  if (static_cast<int64_t>(crc) != pack.crc) return false;
  out = std::move(bytes);
  return true;
}

void PackReadahead::Start(int serial, std::vector<int> plan, Loader load) {
  Stop();
  _serial = serial;
  _plan = std::move(plan);
  _next = 0;
  _load = std::move(load);
  _stopping = false;
  _worker = std::thread(&PackReadahead::Work, this);
  TopUp();
}

void PackReadahead::Stop() {
  if (_worker.joinable()) {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _stopping = true;
    }
    _changed.notify_all();
    _worker.join();
  }
  _jobs.clear();
  _plan.clear();
  _next = 0;
  _load = nullptr;
}

bool PackReadahead::Take(int serial, int pack, std::string& out) {
  if (!_worker.joinable() || serial != _serial) return false;
  std::shared_ptr<Job> job;
  {
    std::unique_lock<std::mutex> lock(_mutex);
    auto found = std::find_if(_jobs.begin(), _jobs.end(),
                              [pack](const std::shared_ptr<Job>& j) { return j->pack == pack; });
    if (found == _jobs.end()) return false;
    job = *found;
    // The install went past the packs before it (files it left to the mount, say). The one
    // wanted stays queued until done, for the worker finds its work in the queue.
    _jobs.erase(_jobs.begin(), found);
    _changed.notify_all();
    _changed.wait(lock, [&job] { return job->done; });
    _jobs.pop_front();
  }
  TopUp();
  if (!job->sound) return false;
  out = std::move(job->bytes);
  return true;
}

// Loads the next packs of the plan until kAhead are queued. The loading reads the storage, so
// it runs here, on the interpreter's thread, outside the lock.
void PackReadahead::TopUp() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      if (_jobs.size() >= kAhead) return;
    }
    if (_next >= _plan.size()) return;
    auto job = std::make_shared<Job>();
    job->pack = _plan[_next++];
    if (!_load(job->pack, job->stored)) continue;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _jobs.push_back(std::move(job));
    }
    _changed.notify_all();
  }
}

// The worker: inflates the first queued pack not yet begun, until told to stop. A job the
// install gave up while it was being inflated is finished and dropped.
void PackReadahead::Work() {
  std::unique_lock<std::mutex> lock(_mutex);
  for (;;) {
    std::shared_ptr<Job> job;
    _changed.wait(lock, [this, &job] {
      if (_stopping) return true;
      for (const std::shared_ptr<Job>& queued : _jobs) {
        if (!queued->started) {
          job = queued;
          return true;
        }
      }
      return false;
    });
    if (_stopping) return;
    job->started = true;
    lock.unlock();
    std::string bytes;
    const bool sound = InflateChecked(job->stored, bytes);
    job->stored.stored = std::string();
    lock.lock();
    job->sound = sound;
    job->bytes = std::move(bytes);
    job->done = true;
    _changed.notify_all();
  }
}

}  // namespace installer_readahead
