// The system-call kill sweep: a committing process is killed at every call it makes that
// changes a file (write, pwrite, fsync, fdatasync, ftruncate, rename), one call per run, by
// a preloaded library of our own (syscall_kill.cc). The calls a process makes are the same
// in every run, so each run dies at a known call, which a failure names. After each kill
// the file must open as the version before or the version being committed, and take a
// further commit. Covered: the crash sweep's writer in modes 1 and 2 and through aside
// stores, from no file (first commits) and over files with data (growing, shrinking and
// in-place commits), a commit in modes 1 and 2 whose old tail crosses a 4096-byte boundary
// at each of its seven places, `tabula write` (between the writes of its new file too), and
// `tabula update` of an installer.
//
// SYSCALL_SWEEP_LONG=1 in the environment (or `make syscall-sweep`) runs more writer
// seeds and longer writers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tabula/store/filemark.h"
#include "tabula/store/storage.h"
#include "tabula/store/strategy.h"
#include "tests/tabula/store/crash_sweep.h"
#include "tests/tabula/store/datafile_util.h"
#include "tests/tabula/store/temp_dir.h"

extern char** environ;

namespace {

bool LongForm() {
  const char* text = getenv("SYSCALL_SWEEP_LONG");
  return text != nullptr && *text != 0 && strcmp(text, "0") != 0;
}

std::string Env(const char* name, const char* fallback) {
  const char* value = getenv(name);
  return value != nullptr && *value != 0 ? value : fallback;
}

// One traced call with its bytes.
struct TracedCall {
  std::string name, file;  // file: the name within the watched directory
  int64_t pos = 0;
  std::string bytes;
};

std::vector<TracedCall> ReadTrace(const std::string& path) {
  std::vector<TracedCall> calls;
  std::istringstream lines(TempDir::Read(path));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string n, file, length, hex;
    TracedCall call;
    words >> n >> call.name >> file >> call.pos >> length >> hex;
    call.file = file.substr(file.rfind('/') + 1);
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      call.bytes += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
    calls.push_back(call);
  }
  return calls;
}

void Apply(std::string& file, int64_t pos, const std::string& bytes) {
  if (file.size() < (size_t)pos + bytes.size()) file.resize((size_t)pos + bytes.size(), '\0');
  file.replace((size_t)pos, bytes.size(), bytes);
}

class SyscallSweepTest : public ::testing::Test {
 protected:
  struct Ended {
    bool killed = false;  // died of SIGKILL
    int status = -1;      // the exit status when it exited
  };

  // Runs argv with the kill library preloaded: killed before counted call killAt (0:
  // never), the calls traced into _trace when trace is set. Standard input comes from
  // input when it is not empty.
  Ended Run(const std::vector<std::string>& argv, long killAt, bool trace,
            const std::string& input = "") {
    unlink(_trace.c_str());
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string var = *e;
      if (var.rfind("SYSKILL_", 0) != 0 && var.rfind("LD_PRELOAD=", 0) != 0 &&
          var.rfind("ASAN_OPTIONS=", 0) != 0)
        env.push_back(var);
    }
    // A sanitized program would refuse a library loaded before its runtime.
    const std::string asan = Env("ASAN_OPTIONS", "");
    env.push_back("ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0");
    env.push_back("LD_PRELOAD=" + Env("SYSCALL_KILL_LIBRARY", SYSCALL_KILL_LIBRARY));
    env.push_back("SYSKILL_WATCH=" + _dir.File(""));
    env.push_back("SYSKILL_AT=" + std::to_string(killAt));
    if (trace) env.push_back("SYSKILL_TRACE=" + _trace);
    std::vector<char*> envp, args;
    for (std::string& var : env) envp.push_back(&var[0]);
    envp.push_back(nullptr);
    std::vector<std::string> argCopy = argv;
    for (std::string& arg : argCopy) args.push_back(&arg[0]);
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, _stderr.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    if (!input.empty()) posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    Ended ended;
    int status = 0;
    if (failed != 0 || waitpid(pid, &status, 0) != pid) return ended;
    ended.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (WIFEXITED(status)) ended.status = WEXITSTATUS(status);
    return ended;
  }

  // The counted calls of the last traced run, one line each (number, call, file,
  // position, length, bytes), with the bytes left out.
  std::vector<std::string> Calls() const {
    std::vector<std::string> calls;
    std::istringstream lines(TempDir::Read(_trace));
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string n, name, file, pos, length;
      words >> n >> name >> file >> pos >> length;
      calls.push_back(name + " " + file.substr(file.rfind('/') + 1) + " at " + pos + ", " + length +
                      " bytes");
    }
    return calls;
  }

  // Puts the watched directory back to the files given (name -> bytes; others removed).
  void Restore(const std::vector<std::pair<std::string, std::string>>& files) {
    ClearWatched();
    for (const auto& file : files) _dir.Write(file.first, file.second);
  }
  void ClearWatched() { _dir.Clear(); }
  // The files of the watched directory that exist, as Restore takes them.
  std::vector<std::pair<std::string, std::string>> Snapshot(
      const std::vector<std::string>& names) const {
    std::vector<std::pair<std::string, std::string>> files;
    for (const std::string& name : names)
      if (access(_dir.File(name).c_str(), F_OK) == 0)
        files.emplace_back(name, TempDir::Read(_dir.File(name)));
    return files;
  }

  // Runs argv over the files before, once to the end (which must change what path reads)
  // and once killed at each of its calls; after each kill path must open read-only,
  // undamaged, as it was before or as the complete run left it. The complete run's calls
  // go into *traced and the bytes it left at path into *result, when given.
  void SweepOneProcess(const std::vector<std::string>& argv,
                       const std::vector<std::pair<std::string, std::string>>& before,
                       const std::string& path, const std::string& input, const std::string& what,
                       std::vector<TracedCall>* traced = nullptr, std::string* result = nullptr) {
    Restore(before);
    const std::string oldDump = ReadOnlyDump(path);
    ASSERT_EQ(Run(argv, 0, true, input).status, 0) << what << ": " << TempDir::Read(_stderr);
    const std::vector<std::string> calls = Calls();
    if (traced != nullptr) *traced = ReadTrace(_trace);
    if (result != nullptr) *result = TempDir::Read(path);
    const std::string newDump = ReadOnlyDump(path);
    ASSERT_NE(newDump, oldDump) << what;
    ASSERT_FALSE(calls.empty()) << what;
    for (size_t k = 1; k <= calls.size(); ++k) {
      Restore(before);
      const Ended ended = Run(argv, (long)k, false, input);
      const std::string at =
          what + ", killed at call " + std::to_string(k) + " (" + calls[k - 1] + ")";
      ASSERT_TRUE(ended.killed) << at << ": ended with status " << ended.status << ", "
                                << TempDir::Read(_stderr);
      c4_Storage storage(path.c_str(), c4_Storage::kReadOnly);
      EXPECT_EQ(storage.Damage(), nullptr) << at << ": " << storage.Damage();
      EXPECT_EQ(storage.LoadState(), c4_Persist::kLoaded) << at;
      const std::string dump = DumpStorage(storage);
      EXPECT_TRUE(dump == oldDump || dump == newDump) << at;
    }
  }
  static std::string ReadOnlyDump(const std::string& path) {
    c4_Storage storage(path.c_str(), c4_Storage::kReadOnly);
    return DumpStorage(storage);
  }

  std::string Writer() const { return Env("CRASH_SWEEP_WRITER", CRASH_SWEEP_WRITER); }
  std::string Tool() const { return Env("TABULA_TOOL", TABULA_TOOL_PATH); }

  TempDir _dir;      // watched: the files the killed processes change
  TempDir _scratch;  // not watched: logs, traces, input
  const std::string _path = _dir.File("data");
  const std::string _log = _scratch.File("log");
  const std::string _trace = _scratch.File("trace");
  const std::string _stderr = _scratch.File("stderr");
};

// What a reader and a writer find in the sweep's files, or a failure.
std::string CheckFiles(const CrashSweepConfig& config, const std::string& path,
                       const std::set<uint64_t>& allowed) {
  for (bool readOnly : {true, false}) {
    CrashSweepStorage files(config, path, readOnly);
    const uint64_t digest = CrashSweepDigest::Of(files.Main());
    const char* as = readOnly ? "read-only" : "in the writer's mode";
    if (!files.Damage().empty()) return std::string("opened ") + as + ": " + files.Damage();
    if (allowed.count(digest) == 0)
      return std::string("opened ") + as + " the files hold " + CrashSweepHex(digest) +
             ", neither the old nor the new version";
  }
  // A further commit goes through and reads back.
  uint64_t after = 0;
  {
    CrashSweepStorage files(config, path, false);
    c4_View extra = files.Main().GetAs("syscallsweep[x:I]");
    c4_Row row;
    c4_IntProp("x")(row) = 42;
    extra.Add(row);
    if (!files.Commit()) return "a further commit fails";
    after = CrashSweepDigest::Of(files.Main());
  }
  CrashSweepStorage files(config, path, true);
  if (CrashSweepDigest::Of(files.Main()) != after || !files.Damage().empty())
    return "a further commit does not read back";
  return "";
}

// Writers of the crash sweep, killed at each of their calls: from no file (first
// commits) and over the files an earlier writer left (commits that grow, shrink and
// rewrite in place), in every config.
TEST_F(SyscallSweepTest, KilledWritersLeaveTheOldOrTheNewVersion) {
  struct Case {
    int prepareCommits;  // commits of an unkilled writer first (0: start from no file)
    int commits;         // commits of the writer that is killed
  };
  std::vector<Case> cases = {{0, 1}, {3, 2}};
  std::vector<uint64_t> seeds = {11};
  if (LongForm()) {
    cases = {{0, 3}, {3, 4}, {8, 4}};
    seeds = {11, 12, 13, 14};
  }
  const std::vector<std::string> names = {"data", "data.aside"};
  for (const CrashSweepConfig& config : CrashSweepConfigs()) {
    for (const Case& c : cases) {
      for (uint64_t seed : seeds) {
        const std::string what = std::string(config.name) + ", seed " + std::to_string(seed) +
                                 ", after " + std::to_string(c.prepareCommits) + " commits";
        ClearWatched();
        // Aside stores go with a datafile: an aside config always starts from one.
        const int prepare = config.aside ? std::max(c.prepareCommits, 1) : c.prepareCommits;
        if (prepare > 0) {
          unlink(_log.c_str());
          const CrashSweepConfig& maker = config.aside ? CrashSweepConfigs()[0] : config;
          const Ended made = Run({Writer(), maker.name, _path, _log, std::to_string(seed + 100),
                                  std::to_string(prepare)},
                                 0, false);
          ASSERT_EQ(made.status, 0) << what << ": " << TempDir::Read(_stderr);
        }
        const auto before = Snapshot(names);
        const uint64_t old = CrashSweepDigest::Of(CrashSweepStorage(config, _path, true).Main());
        Restore(before);

        unlink(_log.c_str());
        const std::vector<std::string> argv = {
            Writer(), config.name, _path, _log, std::to_string(seed), std::to_string(c.commits)};
        ASSERT_EQ(Run(argv, 0, true).status, 0) << what << ": " << TempDir::Read(_stderr);
        const std::vector<std::string> calls = Calls();
        ASSERT_FALSE(calls.empty()) << what << ": no call was counted";

        for (size_t k = 1; k <= calls.size(); ++k) {
          Restore(before);
          unlink(_log.c_str());
          const Ended ended = Run(argv, (long)k, false);
          const std::string at =
              what + ", killed at call " + std::to_string(k) + " (" + calls[k - 1] + ")";
          if (!ended.killed) {
            ADD_FAILURE() << at << ": not killed there (status " << ended.status << ") "
                          << TempDir::Read(_stderr);
            break;
          }
          CrashSweepLog log;
          log.Parse(TempDir::Read(_log));
          ASSERT_EQ(log.error, "") << at;
          std::set<uint64_t> allowed = {log.opened ? log.last : old};
          if (log.begun > log.done) allowed.insert(log.inFlight);
          const std::string failure = CheckFiles(config, _path, allowed);
          if (!failure.empty()) {
            ADD_FAILURE() << at << ": " << failure;
            break;
          }
        }
      }
    }
  }
}

// Tails that cross a 4096-byte boundary (where stdio would split a write) in each of the
// seven ways an 8-byte mark can: a commit over them, in read-write and in extend mode, is
// killed at each of its calls.
TEST_F(SyscallSweepTest, TailsAcrossABoundaryAreNeverTorn) {
  const int kBoundary = 4096;
  for (const char* mode : {"rw", "extend"}) {
    for (int into = 1; into < c4_FileMark::kSize; ++into) {
      const std::string old = DatafileOfSize((size_t)(kBoundary + into));
      ASSERT_FALSE(old.empty()) << into;
      SweepOneProcess(
          {Writer(), "grow", _path, mode}, {{"data", old}}, _path, "",
          std::string(mode) + ", tail " + std::to_string(into) + " bytes past the boundary");
    }
  }
}

// `tabula write FILE` replaces FILE by a rename: killed at any of its calls, FILE holds
// the old datafile or the new one. The new datafile is larger than any buffer of the tool,
// so the sweep kills it between the writes of the new file too, not only at its sync and
// rename; and every byte of that file must have gone through a write the sweep saw (a
// write made out of its sight, from a stdio buffer, could not be killed at).
TEST_F(SyscallSweepTest, KilledToolWriteLeavesTheOldOrTheNewFile) {
  const std::string oldJson = _scratch.Write(
      "old.json", "{\"description\": \"v[a:I,s:S]\", \"views\": {\"v\": [[1, \"one\"]]}}");
  const std::string newJson = _scratch.Write(
      "new.json", "{\"description\": \"v[a:I,s:S],w[b:I]\", \"views\": {\"v\": [[2, \"" +
                      std::string(200000, 't') + "\"]], \"w\": [[3]]}}");
  ClearWatched();
  ASSERT_EQ(Run({Tool(), "write", _path}, 0, false, oldJson).status, 0) << TempDir::Read(_stderr);
  std::vector<TracedCall> calls;
  std::string written;
  SweepOneProcess({Tool(), "write", _path}, Snapshot({"data"}), _path, newJson, "tabula write",
                  &calls, &written);
  // The new file, as the traced writes built it under its temporary name.
  std::map<std::string, std::string> files;
  int writes = 0;
  for (const TracedCall& call : calls) {
    if (call.name != "write" && call.name != "pwrite") continue;
    ++writes;
    Apply(files[call.file], call.pos, call.bytes);
  }
  EXPECT_GT(writes, 1) << "the new file must be written in more than one call";
  bool seen = false;
  for (const auto& file : files) seen = seen || (file.first != "data" && file.second == written);
  EXPECT_TRUE(seen) << "the traced writes do not make up the file that was renamed into place";
}

// `tabula update` of an installer changes its payload in place with one commit: killed at
// any of its calls, the installer carries the old payload or the new one.
TEST_F(SyscallSweepTest, KilledToolUpdateLeavesTheOldOrTheNewPayload) {
  const TempFolder oldTree({{"main.tcl", "puts one\n"},
                            {"a.txt", "first text\n"},
                            {"keep.txt", std::string(5000, 'k')}});
  const TempFolder newTree({{"main.tcl", "puts two\n"},
                            {"a.txt", "second, longer text\n"},
                            {"keep.txt", std::string(5000, 'k')},
                            {"b.txt", std::string(3000, 'b')}});
  ClearWatched();
  const std::string exe = _dir.File("installer");
  ASSERT_EQ(Run({Tool(), "wrap", oldTree.path(), "-o", exe}, 0, false).status, 0)
      << TempDir::Read(_stderr);
  SweepOneProcess({Tool(), "update", exe, newTree.path()}, Snapshot({"installer"}), exe, "",
                  "tabula update");
}

// Power loss, built from the calls of real commits: at each point just before a sync
// completes (and at the end), every write to a file since that file's last completed
// sync may have reached the disk whole, not at all, or in part, torn at 512-byte sectors.
// Every image must open as the old or the new version and take a further commit.
TEST_F(SyscallSweepTest, PowerLossImagesOpenAsTheOldOrTheNewVersion) {
  const int kImagesPerPoint = LongForm() ? 40 : 8;
  const int kSector = c4_FileMark::kSectorSize;
  std::mt19937_64 rng(5);
  const std::string log = _dir.File("log");  // watched: its writes tell the versions apart
  for (const CrashSweepConfig& config : CrashSweepConfigs()) {
    for (int prepare : {0, 3}) {
      const int made = config.aside ? std::max(prepare, 1) : prepare;
      ClearWatched();
      if (made > 0) {
        const CrashSweepConfig& maker = config.aside ? CrashSweepConfigs()[0] : config;
        ASSERT_EQ(
            Run({Writer(), maker.name, _path, _log, "21", std::to_string(made)}, 0, false).status,
            0);
      }
      const auto before = Snapshot({"data", "data.aside"});
      const uint64_t old = CrashSweepDigest::Of(CrashSweepStorage(config, _path, true).Main());
      Restore(before);
      ASSERT_EQ(Run({Writer(), config.name, _path, log, "22", "3"}, 0, true).status, 0)
          << TempDir::Read(_stderr);
      const std::vector<TracedCall> calls = ReadTrace(_trace);

      std::map<std::string, std::string> durable;  // per file, as of its last sync
      for (const auto& file : before) durable[file.first] = file.second;
      std::map<std::string, std::vector<const TracedCall*>> pending;
      std::string logText;
      for (size_t i = 0; i <= calls.size(); ++i) {
        const bool end = i == calls.size();
        const bool sync = !end && (calls[i].name == "fdatasync" || calls[i].name == "fsync");
        if (end || sync) {
          // A power loss now: the allowed versions are those of the log so far.
          CrashSweepLog state;
          state.Parse(logText);
          ASSERT_EQ(state.error, "");
          std::set<uint64_t> allowed = {state.opened ? state.last : old};
          if (state.begun > state.done) allowed.insert(state.inFlight);
          for (int image = 0; image < kImagesPerPoint; ++image) {
            std::vector<std::pair<std::string, std::string>> files;
            for (const auto& file : durable) {
              if (file.first == "log") continue;
              std::string bytes = file.second;
              for (const TracedCall* write : pending[file.first]) {
                // Image 0 keeps everything, image 1 nothing, the others a random mix.
                const int fate = image == 0 ? 0 : image == 1 ? 1 : (int)(rng() % 3);
                if (fate == 1) continue;
                for (size_t at = 0; at < write->bytes.size();) {
                  const int64_t abs = write->pos + (int64_t)at;
                  const size_t piece =
                      std::min(write->bytes.size() - at, (size_t)(kSector - abs % kSector));
                  if (fate == 0 || rng() % 2 == 0)
                    Apply(bytes, abs, write->bytes.substr(at, piece));
                  at += piece;
                }
              }
              files.emplace_back(file.first, bytes);
            }
            Restore(files);
            const std::string failure = CheckFiles(config, _path, allowed);
            ASSERT_EQ(failure, "") << config.name << " after " << prepare << " commits, power lost "
                                   << (end ? std::string("at the end")
                                           : "before call " + std::to_string(i + 1) + " (" +
                                                 calls[i].name + " " + calls[i].file + ")")
                                   << ", image " << image;
          }
        }
        if (end) break;
        const TracedCall& call = calls[i];
        if (call.file == "log") {
          if (call.name == "write") logText += call.bytes;
          continue;
        }
        if (call.name == "pwrite" || call.name == "write") {
          if (durable.count(call.file) == 0) durable[call.file] = "";
          pending[call.file].push_back(&call);
        } else if (sync && durable.count(call.file) != 0) {
          for (const TracedCall* write : pending[call.file])
            Apply(durable[call.file], write->pos, write->bytes);
          pending[call.file].clear();
        }
      }
    }
  }
}

}  // namespace
