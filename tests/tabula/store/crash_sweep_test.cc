// The crash sweep: real writer processes (crash_sweep_writer) killed with SIGKILL at random
// points while they change and commit a storage. After each kill the files must open, in the
// writer's mode and read-only, to the last version the writer saw committed or to the one
// it was committing, as the digests in its log name them. The in-process crash test
// (crash_test.cc) stops one known commit after each of its writes; this sweep lets real
// processes die wherever the timing puts them, over random workloads in modes 1 and 2 and
// with aside stores, and lets the next writer carry on over what the last one left.
//
// Runs are grouped in chains: a chain starts from no file and each of its runs continues
// on the file the previous run left. CRASH_RUNS sets the number of runs (the default suits
// `make test`; `make crash-sweep` runs many more), CRASH_SEED the seed they derive from.
// A failure names the config and seed, and keeps a copy of the files it found.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "tests/tabula/store/crash_sweep.h"
#include "tests/tabula/store/temp_dir.h"

extern char** environ;

namespace {

#if defined(__SANITIZE_ADDRESS__)
const bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
const bool kSanitized = true;
#else
const bool kSanitized = false;
#endif
#else
const bool kSanitized = false;
#endif

// Sanitized writers run several times slower, so fewer runs keep the suite's time in bounds.
const int kDefaultRuns = kSanitized ? 96 : 128;
const int kChainLength = 4;
const uint64_t kDefaultSeed = 9;
// A writer is killed after it has started commit k, k below kMaxCommits, plus a random
// delay of up to twice its average time per commit so far, so that kills fall anywhere in
// a commit and between commits however fast the build is. One writer in kEarlyKill is
// killed within kEarlyMicros of its start instead, mostly before it has opened its files.
const int kMaxCommits = 12;
const int kEarlyKill = 8;
const int kEarlyMicros = 3000;

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* text = getenv(name);
  return text != nullptr && *text != 0 ? strtoull(text, nullptr, 10) : fallback;
}

std::string WriterPath() {
  const char* path = getenv("CRASH_SWEEP_WRITER");
  return path != nullptr ? path : CRASH_SWEEP_WRITER;
}

// What a writer's log says (crash_sweep.h).
struct WriterLog : CrashSweepLog {
  static WriterLog Read(const std::string& path) {
    WriterLog log;
    log.Parse(TempDir::Read(path));
    return log;
  }
};

class CrashSweepTest : public ::testing::Test {
 protected:
  struct Totals {
    int runs = 0;
    int commits = 0;
    int inCommit = 0;    // kills that came between a commit's start and its logged end
    int newVersion = 0;  // of those, the ones whose file already held the new version
  };

  // Starts the writer; its standard error goes to a file of the scratch directory.
  pid_t Spawn(const CrashSweepConfig& config, uint64_t seed, int commits) {
    unlink(_log.c_str());
    const std::string writer = WriterPath(), seedText = std::to_string(seed),
                      commitText = std::to_string(commits);
    const char* argv[] = {writer.c_str(),   config.name,        _path.c_str(), _log.c_str(),
                          seedText.c_str(), commitText.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, _stderr.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, writer.c_str(), &actions, nullptr, (char**)argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : -1;
  }

  // Waits until the writer has started commit `commit` (or has ended, or a minute has
  // passed), then for a random part of its time per commit, and kills it.
  void KillDuringCommit(pid_t pid, int commit) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    Clock::time_point opened = start;
    bool seenOpen = false;
    for (;;) {
      const WriterLog log = WriterLog::Read(_log);
      if (log.opened && !seenOpen) {
        seenOpen = true;
        opened = Clock::now();
      }
      siginfo_t info = {};
      const bool ended =
          waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
      if ((log.opened && log.begun >= commit) || ended || Clock::now() - start > kPatience) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const auto perCommit = std::chrono::duration_cast<std::chrono::microseconds>(
        (Clock::now() - opened) / std::max(commit, 1));
    const uint64_t span = std::max<uint64_t>(2 * (uint64_t)perCommit.count(), 1000);
    std::this_thread::sleep_for(std::chrono::microseconds(_rng() % span));
    kill(pid, SIGKILL);
  }
  static constexpr std::chrono::seconds kPatience{60};

  // The failure of a writer that ended other than as expected, or empty.
  std::string Ended(int status, bool killed) {
    const bool ok = killed ? WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL
                           : WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (ok) return "";
    std::string how = WIFSIGNALED(status) ? "died of signal " + std::to_string(WTERMSIG(status))
                                          : "exited with " + std::to_string(WEXITSTATUS(status));
    return "the writer " + how + (killed ? " before it was killed" : "") + ":\n" +
           TempDir::Read(_stderr);
  }

  // Runs one writer: to the end when commits > 0, else until killed after a random delay.
  // Then checks the files against its log and the digest they held before (expected), and
  // returns what went wrong or empty; expected becomes the digest the files hold now.
  std::string RunWriter(const CrashSweepConfig& config, uint64_t seed, int commits,
                        uint64_t& expected, Totals& totals) {
    KeepBefore();
    const pid_t pid = Spawn(config, seed, commits);
    if (pid < 0) return "cannot start " + WriterPath();
    int status = 0;
    if (commits == 0) {
      if (_rng() % kEarlyKill == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(_rng() % kEarlyMicros));
        kill(pid, SIGKILL);
      } else {
        KillDuringCommit(pid, (int)(_rng() % kMaxCommits));
      }
    }
    if (waitpid(pid, &status, 0) != pid) return "cannot wait for the writer";
    std::string failure = Ended(status, commits == 0);
    if (!failure.empty()) return failure;

    const WriterLog log = WriterLog::Read(_log);
    if (!log.error.empty()) return log.error;
    if (log.opened && log.open != expected)
      return "the writer found " + CrashSweepHex(log.open) + ", not " + CrashSweepHex(expected);
    std::set<uint64_t> allowed = {log.opened ? log.last : expected};
    if (log.begun > log.done) allowed.insert(log.inFlight);
    totals.commits += log.done;

    uint64_t seen = 0;
    for (bool readOnly : {false, true}) {
      CrashSweepStorage files(config, _path, readOnly);
      const uint64_t digest = CrashSweepDigest::Of(files.Main());
      const std::string as = readOnly ? "read-only" : "in the writer's mode";
      // Damage shows on opening, or while the digest reads parts loaded on demand.
      if (!files.Damage().empty())
        return "opened " + as + " the files are damaged: " + files.Damage();
      if (allowed.count(digest) == 0)
        return "opened " + as + " the files hold " + CrashSweepHex(digest) + ", neither commit " +
               std::to_string(log.done) + " (" + CrashSweepHex(log.last) +
               ") nor the one in flight";
      if (readOnly && digest != seen) return "read-only the files hold another version";
      seen = digest;
    }
    if (log.begun > log.done) {
      ++totals.inCommit;
      if (seen == log.inFlight && seen != log.last) ++totals.newVersion;
    }
    expected = seen;
    return "";
  }

  // Copies a file, or removes the copy when there is no file.
  static void Copy(const std::string& from, const std::string& to) {
    FILE* in = fopen(from.c_str(), "rb");
    if (in == nullptr) {
      unlink(to.c_str());
      return;
    }
    fclose(in);
    const std::string bytes = TempDir::Read(from);
    if (FILE* out = fopen(to.c_str(), "wb")) {
      fwrite(bytes.data(), 1, bytes.size(), out);
      fclose(out);
    }
  }

  // Keeps the files as a run found them, for a failure to be replayed.
  void KeepBefore() {
    for (const char* suffix : {"", ".aside"}) Copy(_path + suffix, _before + suffix);
  }

  // Copies the files of a failed run, as it found and as it left them, where the scratch
  // directory's cleanup leaves them; returns how to run its writer again.
  std::string Keep(const CrashSweepConfig& config, uint64_t seed) {
    const std::string kept = "/tmp/crash_sweep-" + std::to_string(seed);
    for (const char* suffix : {"", ".aside"}) {
      Copy(_path + suffix, kept + suffix);
      Copy(_before + suffix, kept + ".before" + suffix);
    }
    Copy(_log, kept + ".log");
    return "files kept as " + kept + "*; to run the writer again from where it started:\n  cp " +
           kept + ".before D; cp " + kept + ".before.aside D.aside  # those that exist\n  " +
           WriterPath() + " " + config.name + " D LOG " + std::to_string(seed) + " 0";
  }

  TempDir _dir;
  const std::string _path = _dir.File("data");
  const std::string _log = _dir.File("log");
  const std::string _stderr = _dir.File("stderr");
  const std::string _before = _dir.File("before");
  std::mt19937_64 _rng;
};

TEST_F(CrashSweepTest, KilledWritersLeaveTheLastOrTheInFlightVersion) {
  const int runs = (int)EnvNumber("CRASH_RUNS", kDefaultRuns);
  const uint64_t masterSeed = EnvNumber("CRASH_SEED", kDefaultSeed);
  _rng.seed(masterSeed);
  const std::vector<CrashSweepConfig>& configs = CrashSweepConfigs();
  const CrashSweepConfig& baseConfig = configs[0];  // builds the datafiles aside stores go with
  const auto start = std::chrono::steady_clock::now();

  Totals totals;
  uint64_t expected = 0;
  bool chainFailed = false;
  for (int run = 0; run < runs; ++run) {
    const CrashSweepConfig& config = configs[(size_t)(run / kChainLength) % configs.size()];
    const uint64_t seed = _rng();
    if (run % kChainLength == 0) {
      chainFailed = false;
      for (const char* suffix : {"", ".aside"}) unlink((_path + suffix).c_str());
      expected = CrashSweepDigest::Of(CrashSweepStorage(config, _path, true).Main());
      if (config.aside) {
        const std::string failure = RunWriter(baseConfig, seed, 3, expected, totals);
        ASSERT_EQ(failure, "") << "building the datafile for config " << config.name << ", seed "
                               << seed;
      }
    }
    if (chainFailed) continue;
    const std::string failure = RunWriter(config, seed, 0, expected, totals);
    ++totals.runs;
    if (!failure.empty()) {
      chainFailed = true;
      ADD_FAILURE() << "config " << config.name << ", writer seed " << seed << " (run " << run
                    << " of sweep seed " << masterSeed << "): " << failure << "\n"
                    << Keep(config, seed);
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf(
      "crash sweep: %d runs, %d commits, %d kills inside a commit (%d found the new version), "
      "seed %" PRIu64 ", %.1f s\n",
      totals.runs, totals.commits, totals.inCommit, totals.newVersion, masterSeed, seconds);
  EXPECT_GT(totals.commits, 0);  // the writers got to commit at all
}

}  // namespace
