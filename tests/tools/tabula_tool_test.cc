// Tests of the `tabula` executable, run as a user would: exit statuses, messages, the
// JSON of dump, byte-exact datafiles from write, dump and write round trips, the memory a
// dump needs, how write makes its file durable, and the report of info.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tabula/store/storage.h"
#include "tabula/store/strategy.h"
#include "tests/tabula/store/temp_dir.h"
#include "tests/tabula/store/wide_file.h"

namespace {

struct Result {
  int status;
  std::string out, err;
};

class ToolTest : public ::testing::Test {
 protected:
  // Runs the tool with args (already quoted), input on standard input.
  // env, when given, is put before the command (VAR=value ...).
  Result Run(const std::string& args, const std::string& input = "", const std::string& env = "") {
    std::string in = _dir.Write("stdin", input);
    std::string command = env + " '" + TABULA_TOOL + "' " + args + " < '" + in + "' > '" +
                          _dir.File("stdout") + "' 2> '" + _dir.File("stderr") + "'";
    int raw = std::system(command.c_str());
    Result r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = TempDir::Read(_dir.File("stdout"));
    r.err = TempDir::Read(_dir.File("stderr"));
    return r;
  }
  std::string Quoted(const std::string& name) { return "'" + _dir.File(name) + "'"; }
  // Starts the tool as Run does, without waiting; its output goes to name.out and name.err.
  // The process id, or -1.
  pid_t Start(const std::string& env, const std::string& args, const std::string& name) {
    const std::string command = env + " '" + TABULA_TOOL + "' " + args + " < /dev/null > '" +
                                _dir.File(name + ".out") + "' 2> '" + _dir.File(name + ".err") +
                                "'";
    const pid_t pid = fork();
    if (pid == 0) {
      execl("/bin/sh", "sh", "-c", command.c_str(), (char*)nullptr);
      _exit(127);
    }
    return pid;
  }

  TempDir _dir;
};

// v[i:I,s:S,b:B] with three rows, committed once into a fresh file (after prefix bytes).
std::string MakeFlat(TempDir& dir, const std::string& name, const std::string& prefix = "") {
  std::string path = dir.Write(name, prefix);
  c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
  st.SetStructure("v[i:I,s:S,b:B]");
  c4_View v = st.View("v");
  const char* texts[] = {"ab", "", "xyz"};
  const char* blobs[] = {"\x01\x02", "", "\xff"};
  for (int r = 0; r < 3; ++r) {
    c4_Row row;
    c4_IntProp("i")(row) = r + 1;
    c4_StringProp("s")(row) = texts[r];
    c4_BytesProp("b")(row) = c4_Bytes(blobs[r], (int)strlen(blobs[r]));
    v.Add(row);
  }
  st.Commit();
  return path;
}

const char kFlatJson[] =
    "{\"description\": \"v[i:I,s:S,b:B]\", \"views\": {\"v\": [[1, \"ab\", {\"hex\": \"0102\"}], "
    "[2, \"\", {\"hex\": \"\"}], [3, \"xyz\", {\"hex\": \"ff\"}]]}}\n";

TEST_F(ToolTest, UsageAndExitStatuses) {
  Result help = Run("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: tabula dump FILE"), std::string::npos);
  const char* bad[] = {"", "dump", "frobnicate x", "dump a b", "--version"};
  for (const char* args : bad) {
    Result r = Run(args);
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_NE(r.err.find("usage:"), std::string::npos) << args;
    EXPECT_TRUE(r.out.empty()) << args;
  }
}

TEST_F(ToolTest, FilesThatCannotBeReadFailWithTheReason) {
  _dir.Write("text", "just some text, no datafile here\n");
  std::string flat = TempDir::Read(MakeFlat(_dir, "flat"));
  _dir.Write("truncated", flat.substr(0, flat.size() - 3));
  std::string damaged = flat;
  damaged[37] = (char)0x9f;  // the walk's description length now runs past the walk
  _dir.Write("damaged", damaged);
  struct Case {
    const char* args;
    const char* reason;
  } cases[] = {
      {"dump /nonexistent/file", "No such file or directory"},
      {"info /nonexistent/file", "No such file or directory"},
      {"dump text", "not a Tabula datafile"},
      {"info text", "not a Tabula datafile"},
      {"dump truncated", "damaged datafile: the file ends before the end of the datafile"},
      {"dump damaged", "damaged datafile"},
  };
  for (const Case& c : cases) {
    std::string args = c.args;
    if (args.find('/') == std::string::npos) {
      size_t space = args.find(' ');
      args = args.substr(0, space + 1) + Quoted(args.substr(space + 1));
    }
    Result r = Run(args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.args << ": " << r.err;
    EXPECT_TRUE(r.out.empty()) << c.args;
  }
}

TEST_F(ToolTest, StructuresWithNamesThatAreNotTextHaveNoJsonForm) {
  std::string path = _dir.File("latin1");
  {
    c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
    ASSERT_TRUE(st.SetStructure("caf\xe9[a:I]"));
    c4_View(st.View("caf\xe9")).SetSize(1);
    ASSERT_TRUE(st.Commit());
  }
  Result r = Run("dump " + Quoted("latin1"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not UTF-8"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty());
}

TEST_F(ToolTest, DumpPrintsCanonicalJson) {
  MakeFlat(_dir, "flat");
  Result r = Run("dump " + Quoted("flat"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kFlatJson);
}

TEST_F(ToolTest, DumpFindsADatafileAppendedToAnotherFile) {
  MakeFlat(_dir, "exe", std::string(1000, '\x7f'));
  Result r = Run("dump " + Quoted("exe"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kFlatJson);
}

TEST_F(ToolTest, WriteReproducesADatafileOfOneCommitByteForByte) {
  // Every type, memos, nested and recursive subviews, empty views, non-UTF-8 text.
  std::string path = _dir.File("original");
  {
    c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
    ASSERT_TRUE(st.SetStructure(
        "all[i:I,l:L,f:F,d:D,s:S,b:B,v[x:I]],tree[name:S,kids[^]],empty[e:I],none[]"));
    c4_View all = st.View("all");
    for (int r = 0; r < 6; ++r) {
      c4_Row row;
      c4_IntProp("i")(row) = r == 5 ? -2147483647 - 1 : r * 70000;
      c4_LongProp("l")(row) = (t4_i64)r << 40;
      c4_FloatProp("f")(row) = r / 3.0f;
      c4_DoubleProp("d")(row) = r == 4 ? 1e300 : r / 7.0;
      c4_StringProp("s")(row) = r == 3 ? "\xff\xfe not text" : "caf\xc3\xa9";
      std::string blob(r == 2 ? 20000 : r, (char)r);
      c4_BytesProp("b")(row) = c4_Bytes(blob.data(), (int)blob.size());
      all.Add(row);
      c4_View(c4_ViewProp("v")(all[r])).SetSize(r % 3);
    }
    c4_View tree = st.View("tree");
    tree.SetSize(1);
    c4_StringProp("name")(tree[0]) = "root";
    c4_View kids = c4_ViewProp("kids")(tree[0]);
    kids.SetSize(2);
    c4_StringProp("name")(kids[1]) = "kid";
    ASSERT_TRUE(st.Commit());
  }
  Result dump = Run("dump " + Quoted("original"));
  ASSERT_EQ(dump.status, 0) << dump.err;
  EXPECT_NE(dump.out.find("{\"hex\": \"fffe206e6f742074657874\"}"), std::string::npos);
  Result write = Run("write " + Quoted("copy"), dump.out);
  ASSERT_EQ(write.status, 0) << write.err;
  EXPECT_EQ(TempDir::Read(_dir.File("copy")), TempDir::Read(path));
  EXPECT_EQ(Run("dump " + Quoted("copy")).out, dump.out);
}

// Input that write refuses leaves the target alone; the message says what was expected,
// at which byte of the input, and where in the data.
TEST_F(ToolTest, WriteRefusesBadInputAndLeavesTheFileAlone) {
  _dir.Write("target", "keep me");
  struct Case {
    const char* input;
    const char* message;
  } cases[] = {
      {"not json", "expected a value at byte 0"},
      {"[[1],]", "expected a value at byte 5"},
      {"[]", "expected {\"description\": \"...\", \"views\": {...}} at byte 0"},
      {"{\"description\": \"v[a:I]\", \"views\": {}, \"extra\": 1}",
       "expected only \"description\" and \"views\", not \"extra\" (its value at byte 48)"},
      // Duplicate names, in the document and in a value.
      {"{\"description\": \"v[a:I]\", \"views\": {\"v\": [], \"v\": []}}",
       "duplicate member name \"v\" at byte 45"},
      {"{\"description\": \"v[a:B]\", \"views\": {\"v\": [[{\"hex\": \"00\", \"hex\": \"01\"}]]}}",
       "duplicate member name \"hex\" at byte 57"},
      // Descriptions that would not read back as written, or not at all.
      {"{\"description\": \"v[a:I\", \"views\": {}}",
       "bad structure description \"v[a:I\" at byte 16: it reads back as \"v[a:I]\""},
      {"{\"description\": \"v[a:I],,w[b:S]\", \"views\": {}}",
       "bad structure description \"v[a:I],,w[b:S]\" at byte 16: it reads back as "
       "\"v[a:I],:S,w[b:S]\""},
      {"{\"description\": \"v[a:i]\", \"views\": {}}",
       "bad structure description \"v[a:i]\" at byte 16: it reads back as \"v[a:I]\""},
      {"{\"description\": \"v[a:I]\\u0000w[b:I]\", \"views\": {}}",
       "bad structure description \"v[a:I]\\u0000w[b:I]\" at byte 16: it holds a zero byte"},
      {"{\"description\": \"x:I\", \"views\": {}}",
       "bad structure description \"x:I\" at byte 16: \"x\" is not a view"},
      {"{\"description\": \"v[a:Q]\", \"views\": {}}",
       "bad structure description \"v[a:Q]\" at byte 16: unknown type letter"},
      // Views and values.
      {"{\"description\": \"v[a:I]\", \"views\": {\"V\": []}}",
       "expected a view of the description, not \"V\" (its value at byte 41)"},
      {"{\"description\": \"v[a:I]\", \"views\": {\"v\": [[1, 2]]}}",
       "expected an array of 1 value at byte 42 (view \"v\", row 0)"},
      {"{\"description\": \"v[a:I]\", \"views\": {\"v\": [[1], [4294967296]]}}",
       "expected an integer from -2147483648 to 2147483647 at byte 48 (view \"v\", row 1, "
       "column \"a\")"},
      {"{\"description\": \"v[a:S]\", \"views\": {\"v\": [[{\"hex\": \"610062\"}]]}}",
       "expected text without a zero byte at byte 43 (view \"v\", row 0, column \"a\")"},
      {"{\"description\": \"v[a:B]\", \"views\": {\"v\": [[\"plain\"]]}}",
       "expected {\"hex\": \"<pairs of hex digits>\"} at byte 43 (view \"v\", row 0, column "
       "\"a\")"},
      {"{\"description\": \"v[a:I,b[c:S,d:B]]\", \"views\": {\"v\": [[1, [[\"x\", {\"hex\": "
       "\"0\"}]]]]}}",
       "expected pairs of hex digits at byte 72 (view \"v\", row 0, column \"b\", row 0, "
       "column \"d\")"},
      {"{\"description\": \"v[a[b:I]]\", \"views\": {\"v\": [[[[\"x\"]]]]}}",
       "expected an integer from -2147483648 to 2147483647 at byte 48 (view \"v\", row 0, "
       "column \"a\", row 0, column \"b\")"},
  };
  for (const Case& c : cases) {
    Result r = Run("write " + Quoted("target"), c.input);
    EXPECT_EQ(r.status, 1) << c.input;
    EXPECT_EQ(r.err, std::string("tabula: input: ") + c.message + "\n") << c.input;
    EXPECT_EQ(TempDir::Read(_dir.File("target")), "keep me") << c.input;
  }
}

// A new file that cannot be written whole (here: beyond the file size limit, its signal
// ignored, so that write fails with EFBIG part way) fails with the reason, leaves the
// target as it was, and leaves no temporary file behind.
TEST_F(ToolTest, WriteThatCannotWriteItsFileLeavesTheFileAlone) {
  const std::string path = MakeFlat(_dir, "target");
  const std::string before = TempDir::Read(path);
  const std::string input =
      "{\"description\": \"v[s:S]\", \"views\": {\"v\": [[\"" + std::string(100000, 'w') + "\"]]}}";
  Result r = Run("write " + Quoted("target"), input, "trap '' XFSZ; ulimit -f 16;");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tabula: " + path + ": " + strerror(EFBIG) + "\n");
  EXPECT_TRUE(TempDir::Read(path) == before);
  DIR* dir = opendir(_dir.File("").c_str());
  ASSERT_NE(dir, nullptr);
  while (const dirent* entry = readdir(dir))
    EXPECT_NE(std::string(entry->d_name).rfind("target.tabula-", 0), 0u) << entry->d_name;
  closedir(dir);
}

TEST_F(ToolTest, InfoReportsTheLayout) {
  MakeFlat(_dir, "exe", std::string(100, 'x'));
  {
    // A second commit moves the integer column: its old place becomes a free area.
    std::string path = _dir.File("exe");
    c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
    c4_IntProp("i")(c4_View(st.View("v"))[0]) = 300;
    ASSERT_TRUE(st.Commit());
  }
  Result r = Run("info " + Quoted("exe"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("datafile start: 100\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("flipped:        no (JL)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("format:         current\n"), std::string::npos) << r.out;
  // The first version's i column (8), v's structure (22) and root walk (36-55) and its
  // tails (55-71) are free now; the new version starts after the extending header at 71.
  EXPECT_NE(r.out.find("  8-9 (1 bytes)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  22-79 (57 bytes)\n"), std::string::npos) << r.out;
}

// dump -> write -> dump gives the same document for every storage, and write -> dump
// gives back what was written: the empty storage, views without rows or columns, every
// type, and subviews nested as deep as the engine reads them.
TEST_F(ToolTest, DumpAndWriteRoundTripEveryStorage) {
  struct Case {
    const char* name;
    std::function<void(c4_Storage&)> fill;
  } cases[] = {
      {"empty", [](c4_Storage&) {}},
      {"views without rows",
       [](c4_Storage& st) { ASSERT_TRUE(st.SetStructure("a[x:I],none[],b[s:S,sub[y:B]]")); }},
      {"every type",
       [](c4_Storage& st) {
         ASSERT_TRUE(st.SetStructure("v[i:I,l:L,f:F,d:D,s:S,b:B,sub[x:I]]"));
         c4_View v = st.View("v");
         v.SetSize(3);
         c4_IntProp("i")(v[0]) = -7;
         c4_LongProp("l")(v[1]) = (t4_i64)1 << 50;
         c4_FloatProp("f")(v[2]) = 0.1f;
         c4_DoubleProp("d")(v[0]) = -0.0;
         c4_StringProp("s")(v[1]) = "\xe2\x82\xac \"q\"\n";
         std::string blob(30000, '\x01');
         c4_BytesProp("b")(v[2]) = c4_Bytes(blob.data(), (int)blob.size());
         c4_View(c4_ViewProp("sub")(v[1])).SetSize(2);
       }},
      {"deepest nesting",
       [](c4_Storage& st) {
         // The engine reads subviews 1000 levels below the root; the last one is empty.
         ASSERT_TRUE(st.SetStructure("t[n:I,kids[^]]"));
         c4_View level = st.View("t");
         for (int depth = 1; depth < 1000; ++depth) {
           level.SetSize(1);
           c4_IntProp("n")(level[0]) = depth;
           level = c4_ViewProp("kids")(level[0]);
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string original = _dir.File("original");
    unlink(original.c_str());
    c4_Storage st;
    c.fill(st);
    {
      c4_FileStream out(fopen(original.c_str(), "wb"), true);
      ASSERT_TRUE(st.SaveTo(out));
    }
    Result first = Run("dump " + Quoted("original"));
    ASSERT_EQ(first.status, 0) << first.err;
    Result write = Run("write " + Quoted("copy"), first.out);
    ASSERT_EQ(write.status, 0) << write.err;
    Result second = Run("dump " + Quoted("copy"));
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, first.out);
  }
  // The empty storage as a user writes it.
  Result write = Run("write " + Quoted("empty"), "{\"description\":\"\",\"views\":{}}");
  ASSERT_EQ(write.status, 0) << write.err;
  EXPECT_FALSE(TempDir::Read(_dir.File("empty")).empty());
  Result dump = Run("dump " + Quoted("empty"));
  EXPECT_EQ(dump.status, 0) << dump.err;
  EXPECT_EQ(dump.out, "{\"description\": \"\", \"views\": {}}\n");
}

TEST_F(ToolTest, DeeplyNestedInputIsRefusedWithAClearError) {
  _dir.Write("target", "keep me");
  const std::string inputs[] = {
      std::string(1000000, '['),
      "{\"description\": \"v[a[b:I]]\", \"views\": {\"v\": " + std::string(5000, '[') +
          std::string(5000, ']') + "}}",
  };
  for (const std::string& input : inputs) {
    Result r = Run("write " + Quoted("target"), input);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("nesting too deep"), std::string::npos) << r.err;
    EXPECT_EQ(TempDir::Read(_dir.File("target")), "keep me");
  }
  // Rows one level deeper than the engine reads back, within what the JSON reader takes;
  // the message shows the two ends of the place.
  std::string rows = "[]";
  for (int level = 1000; level >= 1; --level)
    rows = "[[" + std::to_string(level) + ", " + rows + "]]";
  Result r = Run("write " + Quoted("target"),
                 "{\"description\": \"t[n:I,kids[^]]\", \"views\": {\"t\": " + rows + "}}");
  EXPECT_EQ(r.status, 1);
  const std::string kids = ", row 0, column \"kids\"";
  EXPECT_EQ(r.err,
            "tabula: input: expected no rows: views nest at most 1000 levels deep at byte 6934 "
            "(view \"t\"" +
                kids + kids + kids + ", ... 992 levels ..." + kids + kids + kids + kids + ")\n");
  EXPECT_EQ(TempDir::Read(_dir.File("target")), "keep me");
}

// Runs the tool with stdout and stderr thrown away and returns its exit status and the
// peak resident size it reached, in kB.
std::pair<int, long> RunMeasured(const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> argv;
    argv.push_back((char*)TABULA_TOOL);
    for (const std::string& arg : args) argv.push_back((char*)arg.c_str());
    argv.push_back(nullptr);
    execv(TABULA_TOOL, argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return {-1, 0};
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, usage.ru_maxrss};
}

// A datafile of half a kilobyte naming 40 x 262,144 empty byte strings dumps to 136 MB
// of JSON: dump streams it, in memory that does not grow with the output.
TEST_F(ToolTest, DumpMemoryDoesNotGrowWithItsOutput) {
  const std::string wide = WideDatafile('B', 40, 1 << 18);
  ASSERT_LT(wide.size(), 500u);
  const std::string path = _dir.Write("wide", wide);
  const std::pair<int, long> run = RunMeasured({"dump", path});
  EXPECT_EQ(run.first, 0);
  EXPECT_LT(run.second, 100L * 1024) << "peak resident size in kB";

  // The same kind of file, small enough to look at.
  _dir.Write("small", WideDatafile('I', 3, 2));
  Result r = Run("dump " + Quoted("small"));
  EXPECT_EQ(r.out,
            "{\"description\": \"v[c0:I,c1:I,c2:I]\", \"views\": {\"v\": [[0, 0, 0], [0, 0, "
            "0]]}}\n");
  _dir.Write("subviews", WideDatafile('V', 2, 2));
  r = Run("dump " + Quoted("subviews"));
  EXPECT_EQ(r.out,
            "{\"description\": \"v[c0[],c1[]]\", \"views\": {\"v\": [[[], []], [[], []]]}}\n");
}

// The new file is synced before it is renamed into place, and its directory after, so
// that neither the data nor the name can be lost to a crash of the system.
TEST_F(ToolTest, WriteSyncsTheFileAndThenItsDirectory) {
  const std::string log = _dir.File("probe.log");
  Result r = Run("write " + Quoted("synced"), kFlatJson,
                 std::string("SYNC_PROBE_LOG='") + log + "' LD_PRELOAD='" + SYNC_PROBE +
                     "' ASAN_OPTIONS=verify_asan_link_order=0:$ASAN_OPTIONS");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string calls = TempDir::Read(log);
  const size_t file = calls.find("sync file\n");
  const size_t rename = calls.find("rename\n");
  const size_t dir = calls.find("sync dir\n");
  ASSERT_NE(file, std::string::npos) << calls;
  ASSERT_NE(rename, std::string::npos) << calls;
  ASSERT_NE(dir, std::string::npos) << calls;
  EXPECT_LT(file, rename) << calls;
  EXPECT_LT(rename, dir) << calls;
  EXPECT_EQ(Run("dump " + Quoted("synced")).out, kFlatJson);
}

// A new file gets the mode the umask gives any new file (not the temporary file's 0600);
// a replaced file keeps its mode whatever the umask, and its owner.
TEST_F(ToolTest, WriteGivesTheModeOfTheUmaskOrOfTheReplacedFile) {
  struct Case {
    const char* umask;
    mode_t existing;  // 0: no file yet
    mode_t expected;
  } cases[] = {
      {"022", 0, 0644},
      {"077", 0, 0600},
      {"022", 0640, 0640},
      {"077", 0664, 0664},
  };
  const std::string path = _dir.File("out");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("umask ") + c.umask + ", existing " + std::to_string(c.existing));
    unlink(path.c_str());
    if (c.existing != 0) {
      _dir.Write("out", "old");
      ASSERT_EQ(chmod(path.c_str(), c.existing), 0);
    }
    Result r = Run("write " + Quoted("out"), kFlatJson, std::string("umask ") + c.umask + ";");
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.expected);
    EXPECT_EQ(Run("dump " + Quoted("out")).out, kFlatJson);
  }
  // Written by root, another user's file stays theirs.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(path.c_str(), 4321, 4322), 0);
    ASSERT_EQ(Run("write " + Quoted("out"), kFlatJson).status, 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
  }
}

// A symbolic link is written through (the link stays, the file it names is replaced);
// what is not a regular file is not replaced at all.
TEST_F(ToolTest, WriteFollowsLinksAndReplacesOnlyRegularFiles) {
  const std::string real = _dir.Write("real", "old");
  ASSERT_EQ(symlink(real.c_str(), _dir.File("link").c_str()), 0);
  Result r = Run("write " + Quoted("link"), kFlatJson);
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(lstat(_dir.File("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(Run("dump " + Quoted("real")).out, kFlatJson);

  ASSERT_EQ(mkfifo(_dir.File("fifo").c_str(), 0644), 0);
  r = Run("write " + Quoted("fifo"), kFlatJson);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tabula: " + _dir.File("fifo") + ": not a regular file\n");
  ASSERT_EQ(lstat(_dir.File("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace

// A file that another process holds for writing is not replaced: its writer would go on
// committing to a file no longer there, and lose what it commits. The tool refuses, the
// file keeps its bytes, and the writer's next commit is the one that counts.
TEST_F(ToolTest, WriteRefusesAFileAnotherProcessHoldsForWriting) {
  const std::string path = MakeFlat(_dir, "held");
  const std::string before = TempDir::Read(path);
  {
    c4_Storage writer(path.c_str(), c4_Storage::kReadWrite);
    ASSERT_EQ(writer.LoadState(), c4_Persist::kLoaded);
    Result r = Run("write " + Quoted("held"), kFlatJson);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("datafile is locked by another process"), std::string::npos) << r.err;
    EXPECT_TRUE(TempDir::Read(path) == before);
    c4_IntProp("i")(c4_View(writer.View("v"))[0]) = 99;
    ASSERT_TRUE(writer.Commit());
  }
  c4_Storage reopened(path.c_str(), c4_Storage::kReadOnly);
  EXPECT_EQ((int)c4_IntProp("i")(c4_View(reopened.View("v"))[0]), 99);
  // With the writer gone, the file is replaced.
  EXPECT_EQ(Run("write " + Quoted("held"), kFlatJson).status, 0);
}

// The installer commands that change a file in place (update, sign) or replace it (wrap
// --force) refuse a file that another process holds for writing, and change nothing.
TEST_F(ToolTest, InstallerCommandsRefuseAFileAnotherProcessHoldsForWriting) {
  const TempFolder tree({{"main.tcl", "puts hello\n"}, {"a.txt", "text\n"}});
  const TempFolder changed({{"main.tcl", "puts changed\n"}, {"b.txt", "more\n"}});
  const std::string exe = _dir.File("installer");
  ASSERT_EQ(Run("wrap '" + tree.path() + "' -o " + Quoted("installer")).status, 0);
  ASSERT_EQ(Run("keygen " + Quoted("key")).status, 0);
  const std::string before = TempDir::Read(exe);
  const std::string commands[] = {
      "update " + Quoted("installer") + " '" + changed.path() + "'",
      "sign " + Quoted("installer") + " " + Quoted("key"),
      "wrap --force '" + changed.path() + "' -o " + Quoted("installer")};
  for (const std::string& command : commands) {
    c4_Storage holder(exe.c_str(), c4_Storage::kReadWrite);
    ASSERT_EQ(holder.LoadState(), c4_Persist::kLoaded);
    Result r = Run(command);
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_NE(r.err.find("datafile is locked by another process"), std::string::npos)
        << command << ": " << r.err;
    EXPECT_TRUE(TempDir::Read(exe) == before) << command;
  }
  // Released, the installer is signed and updated.
  for (int i = 0; i < 2; ++i) {
    const std::string changing = TempDir::Read(exe);
    EXPECT_EQ(Run(commands[1 - i]).status, 0) << commands[1 - i];
    EXPECT_FALSE(TempDir::Read(exe) == changing) << commands[1 - i];
  }
}

// An installer's payload: a main.tcl and a file of bytes that zlib cannot shrink, so that
// an update of it writes and syncs for a while.
std::vector<std::pair<std::string, std::string>> LargePayload(uint64_t seed, size_t size) {
  std::string bytes(size, 0);
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    bytes[i] = (char)(seed >> 56);
  }
  return {{"main.tcl", "puts hello\n"}, {"large.bin", bytes}};
}

// sign and update on one installer at once: whichever takes the installer first makes its
// whole change, the other is refused with the reason and changes nothing, so the installer
// verifies after every round. (sign used to read the mark, rewrite it and truncate the file
// while an update committed, and both reported success over a broken installer.)
TEST_F(ToolTest, SignDuringAnUpdateNeverBreaksTheInstaller) {
  const TempFolder first(LargePayload(1, 4 << 20)), second(LargePayload(2, 4 << 20));
  const TempFolder* trees[] = {&first, &second};
  ASSERT_EQ(Run("wrap --host-tcl '" + first.path() + "' -o " + Quoted("installer")).status, 0);
  ASSERT_EQ(Run("keygen " + Quoted("key")).status, 0);
  const std::string locked = "datafile is locked by another process";
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Small commits: many mark writes, syncs and appends for a sign to meet.
    const pid_t update =
        Start("TABULA_TEST_COMMIT_EVERY=262144",
              "update " + Quoted("installer") + " '" + trees[round % 2]->path() + "'", "update");
    ASSERT_GT(update, 0);
    int status = -1;
    while (waitpid(update, &status, WNOHANG) == 0) {
      Result sign = Run("sign " + Quoted("installer") + " " + Quoted("key"));
      if (sign.status != 0) {
        EXPECT_NE(sign.err.find(locked), std::string::npos) << sign.err;
      }
    }
    ASSERT_TRUE(WIFEXITED(status));
    const std::string updateErr = TempDir::Read(_dir.File("update.err"));
    if (WEXITSTATUS(status) != 0) {
      EXPECT_NE(updateErr.find(locked), std::string::npos) << updateErr;
    }
    Result verify = Run("verify " + Quoted("installer"));
    ASSERT_EQ(verify.status, 0) << "update: " << WEXITSTATUS(status) << " " << updateErr
                                << "verify: " << verify.err;
  }
}

// An update that meets a full disk, or a failed sync, at any of its calls on the installer
// puts every byte back: the installer stays signed and trusted, with the free space its
// commits used again as it was, and the message says it is unchanged. (A failed update
// used to leave the installer unsigned, saying it kept the old one.)
TEST_F(ToolTest, UpdateThatFailsAtAnyCallLeavesTheInstallerByteForByte) {
  const TempFolder first(LargePayload(1, 100 << 10)), second(LargePayload(2, 100 << 10));
  std::vector<std::pair<std::string, std::string>> third = LargePayload(3, 100 << 10);
  third.push_back({"c.txt", "more\n"});
  const TempFolder changed(third);
  const std::string exe = _dir.File("installer");
  ASSERT_EQ(Run("keygen " + Quoted("key")).status, 0);
  ASSERT_EQ(Run("wrap --host-tcl --sign " + Quoted("key") + " --trust " + Quoted("key.pub") + " '" +
                first.path() + "' -o " + Quoted("installer"))
                .status,
            0);
  // Space the next commits use again: the first payload's bytes, freed by an update.
  ASSERT_EQ(
      Run("update --sign " + Quoted("key") + " " + Quoted("installer") + " '" + second.path() + "'")
          .status,
      0);
  const std::string before = TempDir::Read(exe);
  const std::string update =
      "update --sign " + Quoted("key") + " " + Quoted("installer") + " '" + changed.path() + "'";
  const std::string env = "TABULA_TEST_COMMIT_EVERY=65536 WRITE_FAULT_FILE='" + exe +
                          "' WRITE_FAULT_COUNT=" + Quoted("count") + " LD_PRELOAD='" + WRITE_FAULT +
                          "' ASAN_OPTIONS=verify_asan_link_order=0:$ASAN_OPTIONS";
  int at = 1;
  for (; at < 500; ++at) {
    SCOPED_TRACE("fault at call " + std::to_string(at));
    Result r = Run(update, "", env + " WRITE_FAULT_AT=" + std::to_string(at));
    if (r.status == 0) break;
    ASSERT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("the installer is unchanged"), std::string::npos) << r.err;
    ASSERT_TRUE(TempDir::Read(exe) == before) << r.err;
  }
  // The run that met no fault made every call the sweep failed one by one.
  EXPECT_EQ(std::stol(TempDir::Read(_dir.File("count"))), at - 1);
  EXPECT_GT(at, 20);
  EXPECT_FALSE(TempDir::Read(exe) == before);
  Result verify = Run("verify " + Quoted("installer") + " --key " + Quoted("key.pub"));
  EXPECT_EQ(verify.status, 0) << verify.err;
}

// The rename that puts a written datafile or installer in place must survive a crash, so a
// failed sync of its directory is reported (the file is in place, but may not stay there);
// EINVAL, a file system that cannot sync directories, is no failure. write and wrap share
// the one replace-a-file, so both behave alike (wrap used to ignore every such error).
TEST_F(ToolTest, WriteAndWrapReportAFailedDirectorySyncButNotEinval) {
  const TempFolder tree({{"main.tcl", "puts hello\n"}, {"a.txt", "text\n"}});
  const std::string out = _dir.File("out"), dir = out.substr(0, out.rfind('/'));
  struct Case {
    const char* what;
    int error;
    int status;
  } cases[] = {
      {"write", EINVAL, 0}, {"write", EIO, 1},   {"wrap", EINVAL, 0},
      {"wrap", EIO, 1},     {"wrap", ENOSPC, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", errno " + std::to_string(c.error));
    const bool write = std::string(c.what) == "write";
    const std::string args =
        write ? "write " + Quoted("out")
              : "wrap --host-tcl --force '" + tree.path() + "' -o " + Quoted("out");
    Result r = Run(args, write ? kFlatJson : "",
                   "SYNC_PROBE_DIR_ERRNO=" + std::to_string(c.error) + " LD_PRELOAD='" +
                       SYNC_PROBE + "' ASAN_OPTIONS=verify_asan_link_order=0:$ASAN_OPTIONS");
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.err,
                "tabula: " + dir + ": cannot sync the directory: " + strerror(c.error) + "\n");
    }
    // Renamed into place either way, and whole.
    Result check = Run(write ? "dump " + Quoted("out") : "verify " + Quoted("out"));
    EXPECT_EQ(check.status, 0) << check.err;
  }
}
