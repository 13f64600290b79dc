// Payload bytes inflated ahead of an install on a worker thread (installer_readahead.h).
#include "shell/installer_readahead.h"

#include <zlib.h>

#include <algorithm>
#include <utility>

namespace installer_readahead {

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
  _worker = std::thread(&Readahead::Work, this);
  TopUp();
}

void Readahead::Stop() {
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

bool Readahead::Take(int serial, const Holder& holder, std::string& out) {
  if (!_worker.joinable() || serial != _serial) return false;
  std::shared_ptr<Job> job;
  {
    std::unique_lock<std::mutex> lock(_mutex);
    auto found = std::find_if(_jobs.begin(), _jobs.end(),
                              [&holder](const std::shared_ptr<Job>& j) { return j->holder == holder; });
    if (found == _jobs.end()) return false;
    job = *found;
    // The install went past the rows before it (files it left to the mount, say). The one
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

// Loads the next rows of the plan until kAhead are queued. The loading reads the storage, so
// it runs here, on the interpreter's thread, outside the lock.
void Readahead::TopUp() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      if (_jobs.size() >= kAhead) return;
    }
    if (_next >= _plan.size()) return;
    auto job = std::make_shared<Job>();
    job->holder = _plan[_next++];
    if (!_load(job->holder, job->stored)) continue;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _jobs.push_back(std::move(job));
    }
    _changed.notify_all();
  }
}

// The worker: inflates the first queued job not yet begun, until told to stop. A job the
// install gave up while it was being inflated is finished and dropped.
void Readahead::Work() {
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
