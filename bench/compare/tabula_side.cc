// The Tabula side of the SQLite comparison: one workload per run, written the way a user of
// the engine's C++ interface writes it, with the engine's defaults (commits are durable).
//
//   compare_tabula WORKLOAD DIR [ARGS]
//     bulk          a new datafile of CMP_ROWS rows t[k:I,n:I,s:S], one commit
//     bulk_hashed   the same, plus a stored hash view on k (map[_H:I,_R:I] in the same
//                   datafile); its file, data.tb, serves the read workloads below
//     scan          sum of n over every row
//     lookup        CMP_LOOKUPS lookups of a key through the stored hash view, reading n;
//                   timed with and without the open (storage, views, hash view)
//     open_hash     open the storage, make the hash view over its stored map and find one
//                   key (the middle row's): what a program pays before its first lookup
//     range         the rows whose n lies in a range: their count and the sum of their keys
//     sort          the rows sorted on s, read in order (k and s)
//     sort_std      the baseline of sort: std::stable_sort of the same texts, ignoring case
//     keyed_insert  a new datafile t[k:I,n:I,s:S],map[_H:I,_R:I] (keyed.tb) filled with
//                   CMP_INSERTS rows of random distinct keys, added one at a time through
//                   the hash view t.Hash(map, 1), one commit
//     big           (untimed) the "100 MB" datafiles of CMP_BIG_ROWS rows with longer texts,
//                   a plain view (big_plain.tb) and a blocked view (big_blocked.tb)
//     open_read plain|blocked warm|cold
//                   open a big datafile and read its middle row; cold drops the file from the
//                   page cache before each round
//     commit_one plain|blocked
//                   change n in one row of a big datafile and commit, per round: the time and
//                   the bytes written
// Output: see compare_common.h.
#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "bench/compare/compare_common.h"
#include "tabula/core/view.h"
#include "tabula/store/storage.h"
#include "tabula/views/algebra.h"

namespace {

using namespace compare;

c4_IntProp pKey("k");
c4_IntProp pSmall("n");
c4_StringProp pText("s");

const char kTableStructure[] = "t[k:I,n:I,s:S]";
const char kHashedStructure[] = "t[k:I,n:I,s:S],map[_H:I,_R:I]";
const char kBlockedStructure[] = "b[_B[k:I,n:I,s:S]]";

Sizes sizes;
std::string dir;

std::string PathOf(const char* name) {
  return dir + "/" + name;
}

void MustLoad(c4_Storage& st, const std::string& path) {
  if (st.LoadState() != c4_Persist::kLoaded) Fail("cannot open " + path);
}

void SetRow(c4_Row& r, const Row& row) {
  pKey(r) = row.key;
  pSmall(r) = row.small;
  pText(r) = row.text.c_str();
}

// The row count, sum of n and digest of the keys of a view, read after the timed part.
std::string Contents(const c4_View& v) {
  StartCheck();
  long long sum = 0;
  Digest keys;
  int rows = v.GetSize();
  for (int i = 0; i < rows; ++i) {
    sum += (t4_i32)pSmall(v[i]);
    keys.Add((uint32_t)(t4_i32)pKey(v[i]));
  }
  return "rows=" + std::to_string(rows) + " sum=" + std::to_string(sum) +
         " keys=" + std::to_string(keys.Value());
}

// The same, with the keys digested in key order: for a view whose rows are not in key order.
std::string ContentsInKeyOrder(const c4_View& v) {
  StartCheck();
  long long sum = 0;
  int rows = v.GetSize();
  std::vector<int32_t> keys(rows);
  for (int i = 0; i < rows; ++i) {
    sum += (t4_i32)pSmall(v[i]);
    keys[i] = (t4_i32)pKey(v[i]);
  }
  std::sort(keys.begin(), keys.end());
  Digest digest;
  for (int32_t key : keys) digest.Add((uint32_t)key);
  return "rows=" + std::to_string(rows) + " sum=" + std::to_string(sum) +
         " keys=" + std::to_string(digest.Value());
}

// The same result in every round, or the run fails.
void SameEveryRound(std::string& first, const std::string& now) {
  if (first.empty()) first = now;
  if (first != now) Fail("rounds disagree: " + first + " / " + now);
}

// --- making datafiles ---------------------------------------------------------------------

void Fill(c4_View& v, int rows, int meanText) {
  RowMaker maker(meanText);
  Row row;
  c4_Row r;
  for (int i = 0; i < rows; ++i) {
    maker.Make(i, row);
    SetRow(r, row);
    v.Add(r);
  }
}

void Bulk(bool hashed) {
  const std::string path = PathOf(hashed ? "data.tb" : "bulk.tb");
  for (int round = 0; round <= sizes.rounds; ++round) {
    RemoveFile(path);
    Clock::time_point start = Clock::now();
    {
      c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
      st.SetStructure(hashed ? kHashedStructure : kTableStructure);
      c4_View t = st.View("t");
      Fill(t, sizes.rows, kShortText);
      if (hashed) {
        // Made over the filled view, the hash view builds its table in one pass.
        c4_View map = st.View("map");
        c4_View hv = t.Hash(map, 1);
        if (hv.GetSize() != sizes.rows) Fail("the hash view lost rows");
      }
      if (!st.Commit()) Fail("commit failed");
    }
    if (round > 0) Put("time", Seconds(start));
  }
  PutCount("size", FileSize(path));
  c4_Storage st(path.c_str(), c4_Storage::kReadOnly);
  MustLoad(st, path);
  PutCheck(Contents(st.View("t")));
}

// Random inserts into a keyed view: each Add goes through the hash view, which checks the
// key and places it in the map as it goes, as a program keeping a keyed table does.
void KeyedInsert() {
  const std::string path = PathOf("keyed.tb");
  for (int round = 0; round <= sizes.rounds; ++round) {
    RemoveFile(path);
    Clock::time_point start = Clock::now();
    {
      c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
      st.SetStructure(kHashedStructure);
      c4_View t = st.View("t");
      c4_View map = st.View("map");
      c4_View hv = t.Hash(map, 1);
      RowMaker maker(kShortText);
      Row row;
      c4_Row r;
      for (int i = 0; i < sizes.inserts; ++i) {
        maker.Make(i, row);
        row.key = InsertKey((uint32_t)i);
        SetRow(r, row);
        hv.Add(r);
      }
      if (hv.GetSize() != sizes.inserts) Fail("the keyed view lost rows");
      if (!st.Commit()) Fail("commit failed");
    }
    if (round > 0) Put("time", Seconds(start));
  }
  PutCount("size", FileSize(path));
  c4_Storage st(path.c_str(), c4_Storage::kReadOnly);
  MustLoad(st, path);
  c4_View t = st.View("t");
  // The stored map must find every key again after the reopen: a fast map that lost keys
  // would otherwise pass.
  c4_View map = st.View("map");
  c4_View hv = t.Hash(map, 1);
  c4_Row probe;
  for (int i = 0; i < sizes.inserts; ++i) {
    pKey(probe) = InsertKey((uint32_t)i);
    int at = hv.Find(probe);
    if (at < 0 || (t4_i32)pKey(hv[at]) != InsertKey((uint32_t)i))
      Fail("the stored map of keyed.tb misses key " + std::to_string(InsertKey((uint32_t)i)));
  }
  PutCheck(ContentsInKeyOrder(t));
}

// The view of a big datafile: the plain view, or the blocked view over its block table.
c4_View BigView(c4_Storage& st, bool blocked) {
  if (!blocked) return st.View("t");
  c4_View b = st.View("b");
  return b.Blocked();
}

std::string BigPath(bool blocked) {
  return PathOf(blocked ? "big_blocked.tb" : "big_plain.tb");
}

// Both big datafiles, each with one commit; a blocked view is filled by appending rows to it,
// which fills its blocks to their target size.
void Big() {
  for (bool blocked : {false, true}) {
    const std::string path = BigPath(blocked);
    RemoveFile(path);
    Clock::time_point start = Clock::now();
    {
      c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
      st.SetStructure(blocked ? kBlockedStructure : kTableStructure);
      c4_View v = BigView(st, blocked);
      Fill(v, sizes.bigRows, sizes.bigText);
      if (!st.Commit()) Fail("commit failed");
    }
    Put(blocked ? "time_blocked" : "time_plain", Seconds(start));
    PutCount(blocked ? "size_blocked" : "size_plain", FileSize(path));
    c4_Storage st(path.c_str(), c4_Storage::kReadOnly);
    MustLoad(st, path);
    PutCheck(Contents(BigView(st, blocked)));
  }
}

// --- reading the bulk datafile ------------------------------------------------------------

void Scan() {
  const std::string path = PathOf("data.tb");
  c4_Storage st(path.c_str(), c4_Storage::kReadOnly);
  MustLoad(st, path);
  c4_View t = st.View("t");
  std::string check;
  for (int round = 0; round <= sizes.quickRounds; ++round) {
    Clock::time_point start = Clock::now();
    long long sum = 0;
    int rows = t.GetSize();
    for (int i = 0; i < rows; ++i) sum += (t4_i32)pSmall(t[i]);
    if (round > 0) Put("time", Seconds(start));
    SameEveryRound(check, "sum=" + std::to_string(sum));
  }
  PutCheck(check);
}

void Lookup() {
  const std::string path = PathOf("data.tb");
  std::string check;
  for (int round = 0; round <= sizes.rounds; ++round) {
    Random random(kLookupSeed);
    Clock::time_point start = Clock::now();
    c4_Storage st(path.c_str(), c4_Storage::kReadOnly);
    MustLoad(st, path);
    c4_View t = st.View("t");
    c4_View map = st.View("map");
    c4_View hv = t.Hash(map, 1);
    Clock::time_point opened = Clock::now();
    long long found = 0, sum = 0;
    c4_Row probe;
    for (int i = 0; i < sizes.lookups; ++i) {
      pKey(probe) = LookupKey(random, sizes.rows);
      int at = hv.Find(probe);
      if (at >= 0) {
        ++found;
        sum += (t4_i32)pSmall(hv[at]);
      }
    }
    if (round > 0) {
      Put("time_with_open", Seconds(start));
      Put("time", Seconds(opened));
    }
    SameEveryRound(check, "found=" + std::to_string(found) + " sum=" + std::to_string(sum));
  }
  PutCheck(check);
}

// What a program pays before its first lookup: the open, the hash view over the stored map
// (which may check the map) and one Find.
void OpenHash() {
  const std::string path = PathOf("data.tb");
  std::string check;
  c4_Row probe;
  pKey(probe) = RowMaker::KeyOf(sizes.rows / 2);
  for (int round = 0; round <= sizes.quickRounds; ++round) {
    Clock::time_point start = Clock::now();
    c4_Storage st(path.c_str(), c4_Storage::kReadOnly);
    MustLoad(st, path);
    c4_View t = st.View("t");
    c4_View map = st.View("map");
    c4_View hv = t.Hash(map, 1);
    int at = hv.Find(probe);
    if (at < 0) Fail("the middle key is missing");
    int32_t key = pKey(hv[at]), small = pSmall(hv[at]);
    if (round > 0) Put("time", Seconds(start));
    SameEveryRound(check, "key=" + std::to_string(key) + " n=" + std::to_string(small));
  }
  PutCheck(check);
}

void Range() {
  const std::string path = PathOf("data.tb");
  c4_Storage st(path.c_str(), c4_Storage::kReadOnly);
  MustLoad(st, path);
  c4_View t = st.View("t");
  std::string check;
  for (int round = 0; round <= sizes.quickRounds; ++round) {
    Clock::time_point start = Clock::now();
    c4_Row low, high;
    pSmall(low) = kRangeLow;
    pSmall(high) = kRangeHigh;
    c4_View selected = t.SelectRange(low, high);
    long long count = selected.GetSize(), keys = 0;
    for (int i = 0; i < count; ++i) keys += (t4_i32)pKey(selected[i]);
    if (round > 0) Put("time", Seconds(start));
    SameEveryRound(check, "count=" + std::to_string(count) + " keys=" + std::to_string(keys));
  }
  PutCheck(check);
}

void Sort() {
  const std::string path = PathOf("data.tb");
  c4_Storage st(path.c_str(), c4_Storage::kReadOnly);
  MustLoad(st, path);
  c4_View t = st.View("t");
  std::string check;
  for (int round = 0; round <= sizes.rounds; ++round) {
    Clock::time_point start = Clock::now();
    c4_View sorted = t.SortOn(pText);
    Digest digest;
    long long length = 0;
    int rows = sorted.GetSize();
    for (int i = 0; i < rows; ++i) {
      c4_RowRef r = sorted[i];
      digest.Add((uint32_t)(t4_i32)pKey(r));
      length += strlen((const char*)pText(r));
    }
    if (round > 0) Put("time", Seconds(start));
    SameEveryRound(check, "rows=" + std::to_string(rows) + " keys=" +
                              std::to_string(digest.Value()) + " length=" + std::to_string(length));
  }
  PutCheck(check);
}

// The same sort done by the standard library on texts held in a vector: a stable sort of
// row numbers comparing the texts without regard to case, as the engine orders text.
void SortStd() {
  const std::string path = PathOf("data.tb");
  std::vector<std::string> texts;
  std::vector<int32_t> keys;
  {
    c4_Storage st(path.c_str(), c4_Storage::kReadOnly);
    MustLoad(st, path);
    c4_View t = st.View("t");
    int rows = t.GetSize();
    texts.reserve(rows);
    keys.reserve(rows);
    for (int i = 0; i < rows; ++i) {
      texts.emplace_back((const char*)pText(t[i]));
      keys.push_back((t4_i32)pKey(t[i]));
    }
  }
  std::string check;
  for (int round = 0; round <= sizes.rounds; ++round) {
    Clock::time_point start = Clock::now();
    std::vector<int> order(texts.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
      return strcasecmp(texts[a].c_str(), texts[b].c_str()) < 0;
    });
    Digest digest;
    long long length = 0;
    for (int i : order) {
      digest.Add((uint32_t)keys[i]);
      length += texts[i].size();
    }
    if (round > 0) Put("time", Seconds(start));
    SameEveryRound(check, "rows=" + std::to_string(order.size()) + " keys=" +
                              std::to_string(digest.Value()) + " length=" + std::to_string(length));
  }
  PutCheck(check);
}

// --- the big datafiles --------------------------------------------------------------------

void OpenRead(bool blocked, bool cold) {
  const std::string path = BigPath(blocked);
  const int middle = sizes.bigRows / 2;
  std::string check;
  for (int round = 0; round <= sizes.quickRounds; ++round) {
    if (cold) DropFromCache(path);
    Clock::time_point start = Clock::now();
    c4_Storage st(path.c_str(), c4_Storage::kReadOnly);
    MustLoad(st, path);
    c4_View v = BigView(st, blocked);
    c4_RowRef r = v[middle];
    int32_t key = pKey(r), small = pSmall(r);
    std::string text = (const char*)pText(r);
    if (round > 0) Put("time", Seconds(start));
    SameEveryRound(check,
                   "key=" + std::to_string(key) + " n=" + std::to_string(small) + " s=" + text);
  }
  PutCheck(check);
}

void CommitOne(bool blocked) {
  const std::string path = BigPath(blocked);
  Random random(kCommitSeed);
  {
    c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
    MustLoad(st, path);
    c4_View v = BigView(st, blocked);
    for (int round = 0; round <= sizes.quickRounds; ++round) {
      int row = (int)random.Below((uint32_t)sizes.bigRows);
      int32_t value = OtherSmallInt(pSmall(v[row]), random);
      long long wrote = ProcIo("wchar"), dirtied = ProcIo("write_bytes");
      Clock::time_point start = Clock::now();
      pSmall(v[row]) = value;
      if (!st.Commit()) Fail("commit failed");
      if (round > 0) {
        Put("time", Seconds(start));
        PutCount("wchar", ProcIo("wchar") - wrote);
        PutCount("write_bytes", ProcIo("write_bytes") - dirtied);
      }
    }
  }
  c4_Storage st(path.c_str(), c4_Storage::kReadOnly);
  MustLoad(st, path);
  PutCheck(Contents(BigView(st, blocked)));
}

[[noreturn]] void Usage() {
  Fail(
      "usage: compare_tabula bulk|bulk_hashed|keyed_insert|scan|lookup|open_hash|range|sort|"
      "sort_std|big DIR\n"
      "       compare_tabula open_read DIR plain|blocked warm|cold\n"
      "       compare_tabula commit_one DIR plain|blocked");
}

bool Layout(int argc, char** argv) {
  if (argc < 4) Usage();
  std::string layout = argv[3];
  if (layout != "plain" && layout != "blocked") Usage();
  return layout == "blocked";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) Usage();
  const std::string workload = argv[1];
  dir = argv[2];
  if (workload == "bulk") {
    Bulk(false);
  } else if (workload == "bulk_hashed") {
    Bulk(true);
  } else if (workload == "keyed_insert") {
    KeyedInsert();
  } else if (workload == "open_hash") {
    OpenHash();
  } else if (workload == "scan") {
    Scan();
  } else if (workload == "lookup") {
    Lookup();
  } else if (workload == "range") {
    Range();
  } else if (workload == "sort") {
    Sort();
  } else if (workload == "sort_std") {
    SortStd();
  } else if (workload == "big") {
    Big();
  } else if (workload == "open_read") {
    bool blocked = Layout(argc, argv);
    if (argc != 5 || (strcmp(argv[4], "warm") != 0 && strcmp(argv[4], "cold") != 0)) Usage();
    OpenRead(blocked, strcmp(argv[4], "cold") == 0);
  } else if (workload == "commit_one") {
    CommitOne(Layout(argc, argv));
  } else {
    Usage();
  }
  PutPeak();
  return 0;
}
