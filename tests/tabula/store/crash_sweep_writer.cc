// The crash sweep's writer: a child process that opens a datafile (or a datafile with an
// aside store), makes random changes and commits them, again and again, until it is killed
// or has made the number of commits it was asked for. Around each commit it logs the digest
// of the version in flight and, once the commit returned, of the version on file, so that
// the parent (crash_sweep_test.cc) can tell what a file may hold after a SIGKILL.
//
// The changes cover every column type (I L F D S B and subviews two levels deep), values at
// the edges of their types (integer extremes, -0.0, NaN payloads, empty and memo-sized text
// and bytes), rows inserted and removed, views added, reshaped and removed with GetAs,
// rollbacks, and closing and reopening the files between commits.
//
// Usage: crash_sweep_writer CONFIG DATAFILE LOG SEED COMMITS   (COMMITS 0: until killed)
//        crash_sweep_writer grow DATAFILE [rw|extend]   (one commit of a known kind, see
//                                                      GrowOnce; rw when no mode is given)
// With CRASH_SWEEP_VERIFY set in the environment, a separate reader checks each commit.
// Exit status: 0 after COMMITS commits, 2 for bad arguments, 3 when a check failed (the
// reason goes to standard error).
#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tests/tabula/store/crash_sweep.h"

namespace {

// The columns a view may have; a view is a random selection of them. Each name has one type
// everywhere, as property names are shared by the whole process.
const char* const kColumns[] = {
    "i1:I",
    "i2:I",
    "l1:L",
    "f1:F",
    "d1:D",
    "s1:S",
    "s2:S",
    "b1:B",
    "b2:B",
    "n1[i1:I,s1:S,b1:B]",
    "n2[l1:L,f1:F,n1[i1:I,s1:S,b1:B]]",
};
const char* const kViews[] = {"va", "vb", "vc", "vd"};
const int kMaxRows = 40;       // top-level views stay about this small
const int kMaxNestedRows = 6;  // and nested ones smaller
const int kMemoSize = 10001;   // bytes and text above the largest inline item

class Writer {
 public:
  Writer(const CrashSweepConfig& config, const std::string& path, int log, uint64_t seed)
      : _config(config), _path(path), _log(log), _seed(seed), _rng(seed) {}

  int Run(int commits) {
    Open(0);
    _last = Digest();
    Log("open " + CrashSweepHex(_last));
    for (int n = 1; commits == 0 || n <= commits; ++n) {
      if (Chance(20)) {  // changes that a rollback drops again
        Change();
        _files->Main().Rollback();
        Expect(Digest() == _last, "a rollback shows the last commit", n);
      }
      if (Chance(20)) {
        _files.reset();
        Open(n);
        Expect(Digest() == _last, "reopening shows the last commit", n);
      }
      Change();
      const uint64_t inFlight = Digest();
      Log("begin " + std::to_string(n) + " " + CrashSweepHex(inFlight));
      Expect(_files->Commit(), "the commit succeeds", n);
      Expect(Digest() == inFlight, "a commit leaves the contents as they were", n);
      Log("done " + std::to_string(n) + " " + CrashSweepHex(inFlight));
      _last = inFlight;
      if (_verify) {
        CrashSweepStorage reader(_config, _path, true);
        Expect(CrashSweepDigest::Of(reader.Main()) == _last && reader.Damage().empty(),
               "a reader sees the commit", n);
      }
    }
    _files.reset();
    return 0;
  }

 private:
  void Open(int commit) {
    _files.reset(new CrashSweepStorage(_config, _path, false));
    Expect(_files->Damage().empty(), ("the files open undamaged: " + _files->Damage()).c_str(),
           commit);
  }

  uint64_t Digest() { return CrashSweepDigest::Of(_files->Main()); }

  void Log(const std::string& line) {
    // One write(2) per line: once it returns, a SIGKILL cannot take the line back.
    const std::string text = line + "\n";
    if (write(_log, text.data(), text.size()) != (ssize_t)text.size())
      Expect(false, "the log is written", 0);
  }

  void Expect(bool ok, const char* what, int commit) {
    if (ok) return;
    fprintf(stderr,
            "crash_sweep_writer: check failed: %s (config %s, seed %" PRIu64 ", commit %d)\n", what,
            _config.name, _seed, commit);
    exit(3);
  }

  bool Chance(int oneIn) { return _rng() % (unsigned)oneIn == 0; }
  int Below(int n) { return n <= 0 ? 0 : (int)(_rng() % (unsigned)n); }

  // One to six random changes.
  void Change() {
    for (int k = 1 + Below(6); k > 0; --k) {
      c4_Storage& st = _files->Main();
      std::vector<CrashSweepField> views = ParseCrashSweepFields(st.Description());
      const int pick = Below(100);
      if (views.empty() || pick < 5) {
        AddView(views);
      } else if (pick < 10) {
        ReshapeView(views[Below((int)views.size())]);
      } else if (pick < 14) {
        st.GetAs(views[Below((int)views.size())].name.c_str());  // removes it
      } else {
        const CrashSweepField& view = views[Below((int)views.size())];
        ChangeRows(st.View(view.name.c_str()), view.sub, kMaxRows);
      }
    }
  }

  void AddView(const std::vector<CrashSweepField>& views) {
    const char* name = kViews[Below(4)];
    for (const CrashSweepField& view : views)
      if (view.name == name) return;
    std::vector<std::string> columns;
    for (int k = 1 + Below(5); k > 0; --k) {
      std::string column = kColumns[Below(sizeof kColumns / sizeof *kColumns)];
      bool known = false;
      for (const std::string& c : columns) known = known || c == column;
      if (!known) columns.push_back(column);
    }
    _files->Main().GetAs(ViewDescription(name, columns).c_str());
  }

  // Adds a column to the view, or drops one of its columns.
  void ReshapeView(const CrashSweepField& view) {
    std::vector<std::string> columns;
    for (const CrashSweepField& field : view.sub)
      for (const char* c : kColumns)
        if (field.name == std::string(c, strcspn(c, ":["))) columns.push_back(c);
    const std::string column = kColumns[Below(sizeof kColumns / sizeof *kColumns)];
    bool dropped = false;
    for (size_t i = 0; i < columns.size() && !dropped; ++i)
      if (columns[i] == column && columns.size() > 1) {
        columns.erase(columns.begin() + (long)i);
        dropped = true;
      }
    if (!dropped) {
      bool known = false;
      for (const std::string& c : columns) known = known || c == column;
      if (!known) columns.insert(columns.begin() + Below((int)columns.size() + 1), column);
    }
    _files->Main().GetAs(ViewDescription(view.name, columns).c_str());
  }

  static std::string ViewDescription(const std::string& name,
                                     const std::vector<std::string>& columns) {
    std::string out = name + "[";
    for (size_t i = 0; i < columns.size(); ++i) out += (i > 0 ? "," : "") + columns[i];
    return out + "]";
  }

  // Inserts, removes or changes rows of a view (or of a nested view).
  void ChangeRows(c4_View view, const std::vector<CrashSweepField>& fields, int maxRows) {
    const int size = view.GetSize();
    const int pick = Below(100);
    if (pick < 35 && size < maxRows) {
      const int at = Chance(2) ? size : Below(size + 1);
      const int count = 1 + Below(3);
      view.InsertAt(at, c4_Row(), count);
      for (int r = at; r < at + count; ++r)
        for (const CrashSweepField& field : fields)
          if (Chance(4) || !Chance(3)) SetCell(view, r, field);
    } else if ((pick < 55 || size >= maxRows) && size > 0) {
      const int at = Below(size);
      view.RemoveAt(at, 1 + Below(std::min(3, size - at)));
    } else if (pick < 58) {
      view.SetSize(0);
    } else if (size > 0) {
      for (int k = 1 + Below(4); k > 0; --k)
        SetCell(view, Below(size), fields[Below((int)fields.size())]);
    }
  }

  void SetCell(c4_View& view, int row, const CrashSweepField& field) {
    const char* name = field.name.c_str();
    switch (field.type) {
      case 'I': {
        const int32_t values[] = {0, 1, -1, INT32_MIN, INT32_MAX, 127, -128, 32768};
        c4_IntProp prop(name);
        prop(view[row]) = Chance(2) ? values[Below(8)] : (int32_t)_rng();
        break;
      }
      case 'L': {
        const int64_t values[] = {0, -1, INT64_MIN, INT64_MAX, (int64_t)1 << 32, INT32_MIN};
        c4_LongProp prop(name);
        prop(view[row]) = Chance(2) ? values[Below(6)] : (int64_t)_rng();
        break;
      }
      case 'F': {
        const uint32_t bits[] = {0, 0x80000000u /* -0.0 */, 0x7fc12345u /* NaN payload */,
                                 0x7f800000u /* inf */, 0x3fc00000u /* 1.5 */};
        const uint32_t value = Chance(2) ? bits[Below(5)] : (uint32_t)_rng();
        c4_Property('F', name)(view[row]).SetData(c4_Bytes(&value, sizeof value));
        break;
      }
      case 'D': {
        const uint64_t bits[] = {0, 0x8000000000000000ull, 0x7ff8000000abcdefull,
                                 0xfff0000000000000ull, 0x3ff8000000000000ull};
        const uint64_t value = Chance(2) ? bits[Below(5)] : (uint64_t)_rng();
        c4_Property('D', name)(view[row]).SetData(c4_Bytes(&value, sizeof value));
        break;
      }
      case 'S': {
        std::string text(RandomSize(), ' ');
        for (char& c : text) c = (char)('a' + Below(26));
        c4_StringProp prop(name);
        prop(view[row]) = text.c_str();
        break;
      }
      case 'B': {
        std::string bytes(RandomSize(), '\0');
        for (char& c : bytes) c = Chance(4) ? '\0' : (char)_rng();
        c4_BytesProp prop(name);
        prop(view[row]) = c4_Bytes(bytes.data(), (int)bytes.size());
        break;
      }
      case 'V': {
        c4_View nested = c4_ViewProp(name)(view[row]);
        for (int k = 1 + Below(3); k > 0; --k) ChangeRows(nested, field.sub, kMaxNestedRows);
        break;
      }
    }
  }

  // Mostly short values, some past the smallest memo size, a few that are always memos.
  size_t RandomSize() {
    const int pick = Below(100);
    if (pick < 15) return 0;
    if (pick < 70) return 1 + Below(30);
    if (pick < 90) return 100 + Below(2000);
    return kMemoSize + Below(30000);
  }

  const CrashSweepConfig& _config;
  const std::string _path;
  const int _log;
  const uint64_t _seed;
  std::mt19937_64 _rng;
  // With CRASH_SWEEP_VERIFY set, a separate reader checks every commit as it finishes
  // (slow; for narrowing down a failure to the commit that caused it).
  const bool _verify = getenv("CRASH_SWEEP_VERIFY") != nullptr;
  std::unique_ptr<CrashSweepStorage> _files;
  uint64_t _last = 0;
};

}  // namespace

// The commit of `grow DATAFILE`: v[a:I,s:S] gains a column and its first row a new value,
// so that the new root walk differs from the old one in place and in length.
int GrowOnce(const char* path, int mode) {
  c4_Storage storage(path, mode);
  c4_View v = storage.GetAs("v[a:I,s:S,c:I]");
  if (v.GetSize() == 0) return 3;
  c4_IntProp("a")(v[0]) = (t4_i32)c4_IntProp("a")(v[0]) + 1;
  c4_IntProp("c")(v[0]) = 7;
  return storage.Commit() ? 0 : 3;
}

int main(int argc, char** argv) {
  if ((argc == 3 || argc == 4) && strcmp(argv[1], "grow") == 0) {
    const CrashSweepConfig* config = FindCrashSweepConfig(argc == 4 ? argv[3] : "rw");
    if (config == nullptr || config->aside) return 2;
    return GrowOnce(argv[2], config->mode);
  }
  const CrashSweepConfig* config = argc == 6 ? FindCrashSweepConfig(argv[1]) : nullptr;
  if (config == nullptr) {
    fprintf(stderr,
            "usage: crash_sweep_writer rw|extend|aside-rw|aside-extend DATAFILE LOG "
            "SEED COMMITS\n");
    return 2;
  }
  const int log = open(argv[3], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) {
    perror(argv[3]);
    return 2;
  }
  Writer writer(*config, argv[2], log, strtoull(argv[4], nullptr, 10));
  const int status = writer.Run(atoi(argv[5]));
  close(log);
  return status;
}
