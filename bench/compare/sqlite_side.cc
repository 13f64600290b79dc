// The SQLite side of the comparison: the same workloads as tabula_side.cc, written as a user
// of SQLite's C interface writes them: a file database, prepared statements, one transaction
// for bulk work, SQLite's defaults otherwise. The journal settings are the run's MODE:
//   delete  journal_mode=DELETE, synchronous=FULL: every commit durable (the reference);
//   wal     journal_mode=WAL, synchronous=NORMAL: commits can be lost by a power cut (not
//           by a crash of the process), never torn.
//
//   compare_sqlite MODE WORKLOAD DIR [ARGS]
// with the workloads of compare_tabula, less sort_std; "big" makes one file, big-MODE.db,
// whose one table serves both layouts of the Tabula side. The key is the INTEGER PRIMARY KEY,
// which is also what keyed_insert inserts into and open_hash looks up.
#include <sqlite3.h>

#include <string>

#include "bench/compare/compare_common.h"

namespace {

using namespace compare;

Sizes sizes;
std::string dir, mode;

std::string PathOf(const char* stem) {
  return dir + "/" + stem + "-" + mode + ".db";
}

void RemoveDatabase(const std::string& path) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) RemoveFile(path + suffix);
}

class Database {
 public:
  Database(const std::string& path, bool readOnly) {
    int flags = readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    if (sqlite3_open_v2(path.c_str(), &_db, flags, nullptr) != SQLITE_OK)
      Fail("cannot open " + path + ": " + sqlite3_errmsg(_db));
    // synchronous holds for the connection; journal_mode is kept in a WAL file.
    Exec(mode == "wal" ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=FULL");
  }
  ~Database() { sqlite3_close(_db); }

  // For a new file: its journal mode.
  void SetJournal() {
    Exec(mode == "wal" ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE");
  }

  void Exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(_db, sql, nullptr, nullptr, &error) != SQLITE_OK)
      Fail(std::string(sql) + ": " + (error ? error : "?"));
  }

  sqlite3* Handle() { return _db; }

 private:
  sqlite3* _db = nullptr;
};

class Statement {
 public:
  Statement(Database& db, const char* sql) : _db(db.Handle()) {
    if (sqlite3_prepare_v2(_db, sql, -1, &_stmt, nullptr) != SQLITE_OK)
      Fail(std::string(sql) + ": " + sqlite3_errmsg(_db));
  }
  ~Statement() { sqlite3_finalize(_stmt); }

  sqlite3_stmt* operator*() { return _stmt; }

  // One step: true for a row, false when done; an error fails the run.
  bool Step() {
    int rc = sqlite3_step(_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) Fail(std::string("step: ") + sqlite3_errmsg(_db));
    return false;
  }
  void Reset() { sqlite3_reset(_stmt); }

 private:
  sqlite3* _db;
  sqlite3_stmt* _stmt = nullptr;
};

void SameEveryRound(std::string& first, const std::string& now) {
  if (first.empty()) first = now;
  if (first != now) Fail("rounds disagree: " + first + " / " + now);
}

// The row count, sum of n and digest of the keys in key order, read after the timed part.
std::string Contents(const std::string& path) {
  StartCheck();
  Database db(path, true);
  Statement all(db, "SELECT k, n FROM t ORDER BY k");
  long long rows = 0, sum = 0;
  Digest keys;
  while (all.Step()) {
    ++rows;
    keys.Add((uint32_t)sqlite3_column_int(*all, 0));
    sum += sqlite3_column_int(*all, 1);
  }
  return "rows=" + std::to_string(rows) + " sum=" + std::to_string(sum) +
         " keys=" + std::to_string(keys.Value());
}

// --- making databases ---------------------------------------------------------------------

// Fills a new database with rows made by RowMaker; keyed: with the random keys of the
// keyed inserts in place of the ordered ones.
void Fill(const std::string& path, int rows, int meanText, bool keyed = false) {
  Database db(path, false);
  db.SetJournal();
  db.Exec("CREATE TABLE t(k INTEGER PRIMARY KEY, n INTEGER, s TEXT)");
  db.Exec("BEGIN");
  {
    Statement insert(db, "INSERT INTO t VALUES(?, ?, ?)");
    RowMaker maker(meanText);
    Row row;
    for (int i = 0; i < rows; ++i) {
      maker.Make(i, row);
      if (keyed) row.key = InsertKey((uint32_t)i);
      sqlite3_bind_int(*insert, 1, row.key);
      sqlite3_bind_int(*insert, 2, row.small);
      sqlite3_bind_text(*insert, 3, row.text.data(), (int)row.text.size(), SQLITE_STATIC);
      insert.Step();
      insert.Reset();
    }
  }
  db.Exec("COMMIT");
}

// The whole job is timed, closing included: in WAL mode the close moves the log into the
// database file.
void Bulk() {
  const std::string path = PathOf("data");
  for (int round = 0; round <= sizes.rounds; ++round) {
    RemoveDatabase(path);
    Clock::time_point start = Clock::now();
    Fill(path, sizes.rows, kShortText);
    if (round > 0) Put("time", Seconds(start));
  }
  PutCount("size", FileSize(path));
  PutCheck(Contents(path));
}

void KeyedInsert() {
  const std::string path = PathOf("keyed");
  for (int round = 0; round <= sizes.rounds; ++round) {
    RemoveDatabase(path);
    Clock::time_point start = Clock::now();
    Fill(path, sizes.inserts, kShortText, true);
    if (round > 0) Put("time", Seconds(start));
  }
  PutCount("size", FileSize(path));
  PutCheck(Contents(path));
}

void Big() {
  const std::string path = PathOf("big");
  RemoveDatabase(path);
  Clock::time_point start = Clock::now();
  Fill(path, sizes.bigRows, sizes.bigText);
  Put("time", Seconds(start));
  PutCount("size", FileSize(path));
  PutCheck(Contents(path));
}

// --- reading the bulk database ------------------------------------------------------------

void Scan() {
  Database db(PathOf("data"), true);
  Statement sum(db, "SELECT sum(n) FROM t");
  std::string check;
  for (int round = 0; round <= sizes.quickRounds; ++round) {
    Clock::time_point start = Clock::now();
    sum.Step();
    long long total = sqlite3_column_int64(*sum, 0);
    sum.Reset();
    if (round > 0) Put("time", Seconds(start));
    SameEveryRound(check, "sum=" + std::to_string(total));
  }
  PutCheck(check);
}

void Lookup() {
  const std::string path = PathOf("data");
  std::string check;
  for (int round = 0; round <= sizes.rounds; ++round) {
    Random random(kLookupSeed);
    Clock::time_point start = Clock::now();
    Database db(path, true);
    Statement find(db, "SELECT n FROM t WHERE k = ?");
    Clock::time_point opened = Clock::now();
    long long found = 0, sum = 0;
    for (int i = 0; i < sizes.lookups; ++i) {
      sqlite3_bind_int(*find, 1, LookupKey(random, sizes.rows));
      if (find.Step()) {
        ++found;
        sum += sqlite3_column_int(*find, 0);
      }
      find.Reset();
    }
    if (round > 0) {
      Put("time_with_open", Seconds(start));
      Put("time", Seconds(opened));
    }
    SameEveryRound(check, "found=" + std::to_string(found) + " sum=" + std::to_string(sum));
  }
  PutCheck(check);
}

// The open and the first lookup by key, statement included.
void OpenHash() {
  const std::string path = PathOf("data");
  std::string check;
  for (int round = 0; round <= sizes.quickRounds; ++round) {
    Clock::time_point start = Clock::now();
    Database db(path, true);
    Statement find(db, "SELECT k, n FROM t WHERE k = ?");
    sqlite3_bind_int(*find, 1, RowMaker::KeyOf(sizes.rows / 2));
    if (!find.Step()) Fail("the middle key is missing");
    int key = sqlite3_column_int(*find, 0), small = sqlite3_column_int(*find, 1);
    if (round > 0) Put("time", Seconds(start));
    SameEveryRound(check, "key=" + std::to_string(key) + " n=" + std::to_string(small));
  }
  PutCheck(check);
}

void Range() {
  Database db(PathOf("data"), true);
  Statement select(db, "SELECT k FROM t WHERE n BETWEEN ? AND ?");
  std::string check;
  for (int round = 0; round <= sizes.quickRounds; ++round) {
    Clock::time_point start = Clock::now();
    sqlite3_bind_int(*select, 1, kRangeLow);
    sqlite3_bind_int(*select, 2, kRangeHigh);
    long long count = 0, keys = 0;
    while (select.Step()) {
      ++count;
      keys += sqlite3_column_int(*select, 0);
    }
    select.Reset();
    if (round > 0) Put("time", Seconds(start));
    SameEveryRound(check, "count=" + std::to_string(count) + " keys=" + std::to_string(keys));
  }
  PutCheck(check);
}

void Sort() {
  Database db(PathOf("data"), true);
  Statement sorted(db, "SELECT k, s FROM t ORDER BY s");
  std::string check;
  for (int round = 0; round <= sizes.rounds; ++round) {
    Clock::time_point start = Clock::now();
    Digest digest;
    long long rows = 0, length = 0;
    while (sorted.Step()) {
      ++rows;
      digest.Add((uint32_t)sqlite3_column_int(*sorted, 0));
      sqlite3_column_text(*sorted, 1);
      length += sqlite3_column_bytes(*sorted, 1);
    }
    sorted.Reset();
    if (round > 0) Put("time", Seconds(start));
    SameEveryRound(check, "rows=" + std::to_string(rows) + " keys=" +
                              std::to_string(digest.Value()) + " length=" + std::to_string(length));
  }
  PutCheck(check);
}

// --- the big database ---------------------------------------------------------------------

void OpenRead(bool cold) {
  const std::string path = PathOf("big");
  const int middle = sizes.bigRows / 2;
  std::string check;
  for (int round = 0; round <= sizes.quickRounds; ++round) {
    if (cold) {
      DropFromCache(path);
      DropFromCache(path + "-wal");
    }
    Clock::time_point start = Clock::now();
    Database db(path, true);
    Statement find(db, "SELECT k, n, s FROM t WHERE k = ?");
    sqlite3_bind_int(*find, 1, RowMaker::KeyOf(middle));
    if (!find.Step()) Fail("the middle row is missing");
    int key = sqlite3_column_int(*find, 0), small = sqlite3_column_int(*find, 1);
    std::string text = (const char*)sqlite3_column_text(*find, 2);
    if (round > 0) Put("time", Seconds(start));
    SameEveryRound(check,
                   "key=" + std::to_string(key) + " n=" + std::to_string(small) + " s=" + text);
  }
  PutCheck(check);
}

void CommitOne() {
  const std::string path = PathOf("big");
  Random random(kCommitSeed);
  {
    Database db(path, false);
    Statement update(db, "UPDATE t SET n = ? WHERE k = ?");
    Statement current(db, "SELECT n FROM t WHERE k = ?");
    for (int round = 0; round <= sizes.quickRounds; ++round) {
      int row = (int)random.Below((uint32_t)sizes.bigRows);
      sqlite3_bind_int(*current, 1, RowMaker::KeyOf(row));
      if (!current.Step()) Fail("the row to change is missing");
      int value = OtherSmallInt(sqlite3_column_int(*current, 0), random);
      current.Reset();
      long long wrote = ProcIo("wchar"), dirtied = ProcIo("write_bytes");
      Clock::time_point start = Clock::now();
      sqlite3_bind_int(*update, 1, value);
      sqlite3_bind_int(*update, 2, RowMaker::KeyOf(row));
      update.Step();
      update.Reset();
      if (sqlite3_changes(db.Handle()) != 1) Fail("the update changed no row");
      if (round > 0) {
        Put("time", Seconds(start));
        PutCount("wchar", ProcIo("wchar") - wrote);
        PutCount("write_bytes", ProcIo("write_bytes") - dirtied);
      }
    }
  }
  PutCheck(Contents(path));
}

[[noreturn]] void Usage() {
  Fail(
      "usage: compare_sqlite delete|wal bulk|keyed_insert|scan|lookup|open_hash|range|sort|big "
      "DIR\n"
      "       compare_sqlite delete|wal open_read DIR warm|cold\n"
      "       compare_sqlite delete|wal commit_one DIR");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) Usage();
  mode = argv[1];
  const std::string workload = argv[2];
  dir = argv[3];
  if (mode != "delete" && mode != "wal") Usage();
  printf("version %s\n", sqlite3_libversion());
  if (workload == "bulk") {
    Bulk();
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
  } else if (workload == "big") {
    Big();
  } else if (workload == "open_read") {
    if (argc != 5 || (std::string(argv[4]) != "warm" && std::string(argv[4]) != "cold")) Usage();
    OpenRead(std::string(argv[4]) == "cold");
  } else if (workload == "commit_one") {
    CommitOne();
  } else {
    Usage();
  }
  PutPeak();
  return 0;
}
