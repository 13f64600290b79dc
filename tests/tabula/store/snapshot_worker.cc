// The snapshot test's worker: a writer or a reader process over the storage of snapshot.h,
// which runs until it is killed.
//
// A writer opens the datafile for writing, retrying while another writer holds it, makes
// a few transfers, each one commit (moving an amount between two accounts and appending it
// to the log), closes the file and starts again. After each commit returns true it reports
// the transfer, so that the driver can require every reported transfer in the file. Some
// transfers are rolled back instead, and some change an account's note, a blob of a new
// size, so that commits free and reuse space of many sizes.
//
// A reader opens the datafile read-only, checks the version it finds (snapshot.h), and
// reads it again and again, a little later each time: every value must stay as it was
// (the digest of the whole storage) while other processes commit. Then it rolls back to
// the newest version and does the same, and now and then it closes and opens again.
//
// Usage: snapshot_worker writer DATAFILE REPORT ID SEED
//        snapshot_worker reader DATAFILE REPORT ID SEED
// Each report line is one write(2) to a file opened with O_APPEND: "transfer ID SEQ" for a
// writer's committed transfer, "reader ID REREADS" for each version a reader checked.
// Exit status: 2 for bad arguments, 3 when a check failed (the reason goes to standard
// error); otherwise the worker runs until it is killed.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "tests/tabula/store/crash_sweep.h"
#include "tests/tabula/store/snapshot.h"

namespace {

class Worker {
 public:
  Worker(const std::string& path, const std::string& report, int id, uint64_t seed)
      : _path(path),
        _id(id),
        _rng(seed),
        _report(open(report.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644)) {}

  int RunWriter() {
    int seq = 0;
    for (;;) {
      std::unique_ptr<c4_Storage> st;
      for (;;) {
        st.reset(new c4_Storage(_path.c_str(), c4_Storage::kReadWrite));
        if (st->LoadState() != c4_Persist::kLocked) break;
        st.reset();
        Pause(2000);
      }
      if (st->LoadState() != c4_Persist::kLoaded) return Fail("a writer opened", *st);
      std::string why = SnapshotCheck(*st);
      if (!why.empty()) return Fail("a writer opened a broken version: " + why);
      st->SetSync(Chance(4));
      for (int n = 1 + (int)(_rng() % 30); n > 0; --n) {
        Transfer(*st, seq + 1);
        if (Chance(8)) {
          if (!st->Rollback()) return Fail("a writer's rollback failed", *st);
          continue;
        }
        if (!st->Commit()) return Fail("a commit failed", *st);
        ++seq;
        Report("transfer " + std::to_string(_id) + " " + std::to_string(seq));
        if (Chance(4)) Pause(1000);
      }
      st.reset();
      Pause(3000);
    }
  }

  int RunReader() {
    for (;;) {
      c4_Storage st(_path.c_str(), c4_Storage::kReadOnly);
      if (st.LoadState() != c4_Persist::kLoaded) return Fail("a reader opened", st);
      for (int versions = 1 + (int)(_rng() % 5); versions > 0; --versions) {
        std::string why = SnapshotCheck(st);
        if (!why.empty()) return Fail("a reader found a broken version: " + why, st);
        const uint64_t digest = CrashSweepDigest::Of(st);
        const int rereads = 1 + (int)(_rng() % 8);
        for (int k = 0; k < rereads; ++k) {
          Pause(4000);
          if (CrashSweepDigest::Of(st) != digest)
            return Fail("a reader's version changed under it");
        }
        why = SnapshotCheck(st);
        if (!why.empty()) return Fail("a reader's version broke under it: " + why);
        Report("reader " + std::to_string(_id) + " " + std::to_string(rereads));
        if (versions > 1 && !st.Rollback()) return Fail("a reader's rollback failed", st);
      }
    }
  }

 private:
  // Moves a random amount between two accounts and logs it as the writer's transfer seq.
  void Transfer(c4_Storage& st, int seq) {
    SnapshotProps p;
    c4_View accounts = st.View("accounts"), log = st.View("log");
    const int from = (int)(_rng() % kSnapshotAccounts);
    const int to = (from + 1 + (int)(_rng() % (kSnapshotAccounts - 1))) % kSnapshotAccounts;
    const int amount = 1 + (int)(_rng() % 100);
    p.balance(accounts[from]) = (int64_t)p.balance(accounts[from]) - amount;
    p.balance(accounts[to]) = (int64_t)p.balance(accounts[to]) + amount;
    if (Chance(3)) {
      const std::string note((size_t)(_rng() % 3000), (char)('a' + _rng() % 26));
      p.note(accounts[from]) = c4_Bytes(note.data(), (int)note.size());
    }
    c4_Row row;
    p.writer(row) = _id;
    p.seq(row) = seq;
    p.from(row) = from;
    p.to(row) = to;
    p.amount(row) = amount;
    log.Add(row);
  }

  bool Chance(int oneIn) { return _rng() % (uint64_t)oneIn == 0; }
  void Pause(int maxMicros) { usleep((useconds_t)(_rng() % (uint64_t)maxMicros)); }

  void Report(const std::string& line) {
    const std::string text = line + "\n";
    if (write(_report, text.data(), text.size()) != (ssize_t)text.size()) {
      fprintf(stderr, "cannot write the report\n");
      exit(3);
    }
  }

  int Fail(const std::string& what) {
    fprintf(stderr, "%s\n", what.c_str());
    return 3;
  }
  int Fail(const std::string& what, c4_Storage& st) {
    const char* reason = st.Damage() != nullptr ? st.Damage() : st.CommitFailure();
    return Fail(what + " (load state " + std::to_string((int)st.LoadState()) +
                "): " + (reason != nullptr ? reason : "no reason given"));
  }

  std::string _path;
  int _id;
  std::mt19937_64 _rng;
  int _report;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: %s writer|reader DATAFILE REPORT ID SEED\n", argv[0]);
    return 2;
  }
  const std::string role = argv[1];
  Worker worker(argv[2], argv[3], atoi(argv[4]), strtoull(argv[5], nullptr, 10));
  if (role == "writer") return worker.RunWriter();
  if (role == "reader") return worker.RunReader();
  fprintf(stderr, "unknown role %s\n", role.c_str());
  return 2;
}
