// The snapshot test: writer processes contend for one datafile and commit transfers
// between accounts, each with its log entry; reader processes hold versions and read them
// again and again while the writers commit, and roll back to move on (snapshot_worker.cc).
// The driver kills writers and readers with SIGKILL at random and starts new ones. No
// worker may find a broken version or a version that changed under it; afterwards the
// file opens, its balances agree with its log, and the log holds every transfer a writer
// reported committed.
//
// SNAPSHOT_SECONDS sets how long it runs (the default suits `make test`; `make
// snapshot-test` runs it for longer), SNAPSHOT_SEED the seed of the kills and workers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/tabula/store/crash_sweep.h"
#include "tests/tabula/store/snapshot.h"
#include "tests/tabula/store/temp_dir.h"

extern char** environ;

namespace {

const int kWriters = 3;
const int kReaders = 3;
const int kDefaultSeconds = 3;
// A worker is killed every kMinPause to kMaxPause milliseconds.
const int kMinPause = 10;
const int kMaxPause = 150;

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* text = getenv(name);
  return text != nullptr && *text != 0 ? strtoull(text, nullptr, 10) : fallback;
}

std::string WorkerPath() {
  const char* path = getenv("SNAPSHOT_WORKER");
  return path != nullptr ? path : SNAPSHOT_WORKER;
}

class SnapshotTest : public ::testing::Test {
 protected:
  struct Worker {
    pid_t pid;
    int id;
    bool writer;
  };

  void SetUp() override {
    _path = _dir.File("accounts");
    _report = _dir.File("report");
    ASSERT_TRUE(SnapshotCreate(_path));
  }

  void TearDown() override {
    for (const Worker& w : _workers) {
      kill(w.pid, SIGKILL);
      waitpid(w.pid, nullptr, 0);
    }
  }

  // Starts a worker; its standard error goes to a file of its own.
  bool Spawn(bool writer) {
    const int id = ++_spawned;
    const std::string worker = WorkerPath(), idText = std::to_string(id),
                      seedText = std::to_string(_rng()), err = ErrorFile(id);
    const char* argv[] = {worker.c_str(), writer ? "writer" : "reader",
                          _path.c_str(),  _report.c_str(),
                          idText.c_str(), seedText.c_str(),
                          nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, worker.c_str(), &actions, nullptr, (char**)argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return false;
    _workers.push_back({pid, id, writer});
    return true;
  }

  std::string ErrorFile(int id) const { return _dir.File("err." + std::to_string(id)); }

  // Reaps workers that ended; "" when each was killed by the driver, else why not.
  std::string Reap(bool wait) {
    std::string failure;
    for (size_t i = 0; i < _workers.size();) {
      int status = 0;
      const pid_t got = waitpid(_workers[i].pid, &status, wait ? 0 : WNOHANG);
      if (got != _workers[i].pid) {
        ++i;
        continue;
      }
      if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL)
        failure += std::string(_workers[i].writer ? "writer " : "reader ") +
                   std::to_string(_workers[i].id) + " ended with status " + std::to_string(status) +
                   ": " + TempDir::Read(ErrorFile(_workers[i].id));
      unlink(ErrorFile(_workers[i].id).c_str());
      _workers.erase(_workers.begin() + (long)i);
    }
    return failure;
  }

  int Count(bool writers) const {
    int n = 0;
    for (const Worker& w : _workers) n += w.writer == writers;
    return n;
  }

  TempDir _dir;
  std::string _path, _report;
  std::vector<Worker> _workers;
  int _spawned = 0;
  std::mt19937_64 _rng{EnvNumber("SNAPSHOT_SEED", 24)};
};

TEST_F(SnapshotTest, TransfersUnderKillsKeepEveryReaderVersionAndEveryCommit) {
  using Clock = std::chrono::steady_clock;
  const uint64_t seconds = EnvNumber("SNAPSHOT_SECONDS", kDefaultSeconds);
  const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
  int kills = 0;
  std::string failure;
  while (failure.empty() && Clock::now() < end) {
    while (Count(true) < kWriters) ASSERT_TRUE(Spawn(true)) << "cannot start " << WorkerPath();
    while (Count(false) < kReaders) ASSERT_TRUE(Spawn(false)) << "cannot start " << WorkerPath();
    std::this_thread::sleep_for(
        std::chrono::milliseconds(kMinPause + (int)(_rng() % (kMaxPause - kMinPause))));
    kill(_workers[(size_t)(_rng() % _workers.size())].pid, SIGKILL);
    ++kills;
    failure = Reap(false);
  }
  for (const Worker& w : _workers) kill(w.pid, SIGKILL);
  failure += Reap(true);
  ASSERT_EQ(failure, "");

  // What the workers reported: every committed transfer, every version a reader checked.
  std::map<int, int> reported;
  int versions = 0, rereads = 0;
  std::istringstream lines(TempDir::Read(_report));
  std::string line;
  while (std::getline(lines, line)) {
    if (lines.eof()) break;  // no newline: torn by a kill
    std::istringstream words(line);
    std::string kind;
    int id = 0, n = 0;
    words >> kind >> id >> n;
    if (kind == "transfer") {
      ASSERT_EQ(n, reported[id] + 1) << line;
      reported[id] = n;
    } else if (kind == "reader") {
      ++versions;
      rereads += n;
    }
  }

  std::map<int, int> onFile;
  for (int mode : {c4_Storage::kReadOnly, c4_Storage::kReadWrite}) {
    c4_Storage st(_path.c_str(), mode);
    ASSERT_EQ(st.LoadState(), c4_Persist::kLoaded) << mode;
    ASSERT_EQ(SnapshotCheck(st, &onFile), "") << mode;
  }
  int transfers = 0;
  for (const auto& writer : reported) {
    // A writer killed between its commit and its report has one transfer more on file.
    const int last = onFile.count(writer.first) != 0 ? onFile[writer.first] : 0;
    EXPECT_GE(last, writer.second) << "writer " << writer.first << " lost committed transfers";
    EXPECT_LE(last, writer.second + 1) << "writer " << writer.first;
    transfers += writer.second;
  }
  printf(
      "snapshot: %d s, %d kills, %d workers, %d transfers reported, %d versions read "
      "again %d times by readers, file of %lld bytes\n",
      (int)seconds, kills, _spawned, transfers, versions, rereads,
      (long long)TempDir::Read(_path).size());
  EXPECT_GT(transfers, 0);
  EXPECT_GT(versions, 0);
}

}  // namespace
