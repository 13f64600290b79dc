// Speed of the tb:: command layer as scripts use it, in an interpreter with the package
// loaded. Each benchmark times two Tcl procedures in the same run (each side the fastest of
// a few rounds) and reports their ratio:
//   SelectIntVsForeach      tb::select with a plain criterion on an integer property over
//                           100,000 rows / a Tcl foreach over a list of the same 100,000
//                           values collecting the same positions (goal: at most 3);
//   SelectStringVsForeach   the same on a string property: tb::select matches ignoring
//                           letter case, the foreach compares exactly with the name as
//                           stored (the quickest form of the same search; goal: at most 3);
//   LoopGetVsForeach        tb::loop with tb::get of each row's value over the 100,000 rows /
//                           a foreach summing the same list;
//   CachedVsFreshCursor     tb::get through one cursor object, N times / tb::get through N
//                           freshly made strings naming the same row of a nested subview.
//                           The cursor keeps its resolved path while the path generation
//                           is unchanged, so the first side does not parse or resolve the
//                           path again (goal: well below 1);
//   NameLookupAt20000VsAt100  tb::get of properties named by fresh strings whose names are
//                           already registered (held by the script's own name list), per
//                           lookup, with 20,000 names held / with 100 held (goal: about 1);
//   RowsSumVsForeach        tb::rows summing n over the 100,000 rows / a foreach summing the
//                           same list (the goal against SQLite's `db eval` is judged by
//                           make bench-compare, which has that binding);
//   CursorsAt40000VsAt10000 making and resolving 40,000 cursors db.v!i that stay alive, per
//                           cursor / the same for 10,000 (goal: about 1, linear growth);
//   RestrictVsHashSelect    tb::view restrict of one key through a stored hash map, N keys /
//                           `$h select` of the same keys on the hashed view object (goal: at
//                           most 3).
#include <benchmark/benchmark.h>
#include <tcl.h>

#include <string>

#include "bench/bench_timing.h"
#include "tcl/tb4tcl.h"

namespace {

using bench_timing::Clock;
using bench_timing::Seconds;

const int kRows = 100000;
const int kRounds = 5;

// The procedures the benchmarks time, and the data they run on: view db.v holds kRows rows
// of (n:I, name:S) and the list ::values holds the same integers, ::names the same strings.
const char kSetupScript[] = R"tcl(
  tb::file open db
  tb::view layout db.v {n:I name {sub {x:I {sub2 {y:I}}}}}
  set values {}
  set names {}
  for {set i 0} {$i < $rows} {incr i} {
    set n [expr {$i % 1000}]
    tb::row append db.v n $n name Name$n
    lappend values $n
    lappend names Name$n
  }
  # A nested row to address through a three-level path.
  tb::set db.v!3.sub!2 x 7
  tb::set db.v!3.sub!2.sub2!1 y 42

  proc selectInt {} { tb::select db.v n 500 }
  proc foreachInt {} {
    set hits {}
    set i 0
    foreach v $::values {
      if {$v == 500} {lappend hits $i}
      incr i
    }
    return $hits
  }
  proc selectString {} { tb::select db.v name name500 }
  proc foreachString {} {
    set hits {}
    set i 0
    foreach v $::names {
      if {$v eq "Name500"} {lappend hits $i}
      incr i
    }
    return $hits
  }
  proc loopGet {} {
    set sum 0
    tb::loop c db.v { incr sum [tb::get $c n] }
    return $sum
  }
  proc foreachSum {} {
    set sum 0
    foreach v $::values { incr sum $v }
    return $sum
  }

  proc cachedCursor {count} {
    set c db.v!3.sub!2.sub2!1
    set sum 0
    for {set i 0} {$i < $count} {incr i} { incr sum [tb::get $c y] }
    return $sum
  }
  proc freshCursor {count} {
    set row 1
    set sum 0
    for {set i 0} {$i < $count} {incr i} { incr sum [tb::get db.v!3.sub!2.sub2!$row y] }
    return $sum
  }

  proc rowsSum {} {
    set sum 0
    tb::rows {n} db.v { incr sum $n }
    return $sum
  }

  # count cursors on rows of db.v kept alive in ::cursors, each resolved once.
  proc holdCursors {count} {
    set ::cursors {}
    for {set i 0} {$i < $count} {incr i} {
      set c db.v!$i
      tb::get $c n
      lappend ::cursors $c
    }
    set ::cursors {}
  }

  # A view of unique keys with a stored hash map, and the same as view objects.
  tb::view layout db.k {key n:I}
  tb::view layout db.kmap {_H:I _R:I}
  for {set i 0} {$i < $rows} {incr i} { tb::row append db.k key Key$i n $i }
  tb::view restrict db.k db.kmap 1 Key0
  set hashed [[tb::view open db.k] view hash [tb::view open db.kmap]]
  proc restrictKeys {count} {
    set found 0
    for {set i 0} {$i < $count} {incr i} {
      incr found [lindex [tb::view restrict db.k db.kmap 1 Key[expr {$i * 7 % $::rows}]] 2]
    }
    return $found
  }
  proc hashSelectKeys {count} {
    set found 0
    for {set i 0} {$i < $count} {incr i} {
      set result [$::hashed select key Key[expr {$i * 7 % $::rows}]]
      incr found [$result size]
      $result close
    }
    return $found
  }

  # Registers count new property names through tb::get and keeps them in ::held, as a
  # script's own variables keep the objects that name its properties.
  proc holdNames {prefix count} {
    set ::held {}
    for {set i 0} {$i < $count} {incr i} { lappend ::held ${prefix}_column_$i }
    foreach name $::held { tb::get db.v!0 $name }
  }
  # Looks each name of list up again through objects of its own (fresh strings).
  proc lookUp {list} {
    foreach name $list { tb::get db.v!0 $name }
  }
)tcl";

Tcl_Interp* Interp() {
  static Tcl_Interp* interp = [] {
    Tcl_FindExecutable(nullptr);
    Tcl_Interp* created = Tcl_CreateInterp();
    if (Tb4tcl_Init(created) != TCL_OK) return (Tcl_Interp*)nullptr;
    Tcl_SetVar2Ex(created, "rows", nullptr, Tcl_NewIntObj(kRows), 0);
    if (Tcl_Eval(created, kSetupScript) != TCL_OK) return (Tcl_Interp*)nullptr;
    return created;
  }();
  return interp;
}

// Evaluates script and returns its seconds, or -1 when it fails; result gets its result.
double TimeScript(const std::string& script, std::string& result) {
  Tcl_Interp* interp = Interp();
  const Clock::time_point start = Clock::now();
  if (Tcl_Eval(interp, script.c_str()) != TCL_OK) return -1;
  const double seconds = Seconds(start);
  result = Tcl_GetStringResult(interp);
  return seconds;
}

// Times the two scripts (each the fastest of kRounds) and reports the ratio measured /
// baseline, both per unit; the two must give the same result.
void Compare(benchmark::State& state, const std::string& measured, const std::string& baseline,
             double units, const char* unitName) {
  if (Interp() == nullptr) {
    state.SkipWithError("the interpreter could not be set up");
    return;
  }
  for (auto _ : state) {
    std::string measuredResult;
    std::string baselineResult;
    const double measuredSeconds =
        bench_timing::Fastest(kRounds, [&] { return TimeScript(measured, measuredResult); });
    const double baselineSeconds =
        bench_timing::Fastest(kRounds, [&] { return TimeScript(baseline, baselineResult); });
    if (measuredSeconds < 0 || baselineSeconds < 0) {
      state.SkipWithError(Tcl_GetStringResult(Interp()));
      return;
    }
    if (measuredResult != baselineResult) {
      state.SkipWithError("the two scripts disagree");
      return;
    }
    state.counters[std::string("ns_per_") + unitName] = measuredSeconds * 1e9 / units;
    state.counters[std::string("ns_per_") + unitName + "_baseline"] = baselineSeconds * 1e9 / units;
    state.counters["ratio"] = measuredSeconds / baselineSeconds;
  }
}

void SelectIntVsForeach(benchmark::State& state) {
  Compare(state, "selectInt", "foreachInt", kRows, "row");
}

void SelectStringVsForeach(benchmark::State& state) {
  Compare(state, "selectString", "foreachString", kRows, "row");
}

void LoopGetVsForeach(benchmark::State& state) {
  Compare(state, "loopGet", "foreachSum", kRows, "row");
}

void CachedVsFreshCursor(benchmark::State& state) {
  Compare(state, "cachedCursor 100000", "freshCursor 100000", 100000, "get");
}

// Per lookup: 20,000 lookups of 20,000 held names against 20,000 lookups cycling over 100
// held names. Each round looks up through a new list, whose elements are plain strings
// until tb::get turns them into properties.
void NameLookupAt20000VsAt100(benchmark::State& state) {
  Tcl_Interp* interp = Interp();
  if (interp == nullptr) {
    state.SkipWithError("the interpreter could not be set up");
    return;
  }
  const int kLookups = 20000;
  auto timeLookups = [&](int held, int round) {
    const std::string prefix = "h" + std::to_string(held) + "_" + std::to_string(round);
    std::string ignored;
    if (TimeScript("holdNames " + prefix + " " + std::to_string(held), ignored) < 0) return -1.0;
    return bench_timing::Fastest(kRounds, [&] {
      // Fresh objects with the same names, in another letter case.
      const std::string build = "set ::lookups {}; for {set i 0} {$i < " +
                                std::to_string(kLookups) + "} {incr i} { lappend ::lookups " +
                                "[string toupper " + prefix + "_column_[expr {$i % " +
                                std::to_string(held) + "}]] }";
      if (TimeScript(build, ignored) < 0) return -1.0;
      return TimeScript("lookUp $::lookups", ignored);
    });
  };
  int round = 0;
  for (auto _ : state) {
    const double fewSeconds = timeLookups(100, round);
    const double manySeconds = timeLookups(20000, round);
    ++round;
    if (fewSeconds < 0 || manySeconds < 0) {
      state.SkipWithError(Tcl_GetStringResult(interp));
      return;
    }
    state.counters["ns_per_lookup_100"] = fewSeconds * 1e9 / kLookups;
    state.counters["ns_per_lookup_20000"] = manySeconds * 1e9 / kLookups;
    state.counters["ratio"] = manySeconds / fewSeconds;
  }
}

void RowsSumVsForeach(benchmark::State& state) {
  Compare(state, "rowsSum", "foreachSum", kRows, "row");
}

void RestrictVsHashSelect(benchmark::State& state) {
  Compare(state, "restrictKeys 20000", "hashSelectKeys 20000", 20000, "key");
}

// Per cursor: 40,000 live cursors against 10,000. Each cursor is a path of its own that the
// storage's entry keeps in its list of live paths until the cursor goes.
void CursorsAt40000VsAt10000(benchmark::State& state) {
  if (Interp() == nullptr) {
    state.SkipWithError("the interpreter could not be set up");
    return;
  }
  auto timeCursors = [](int count) {
    std::string ignored;
    return bench_timing::Fastest(
        kRounds, [&] { return TimeScript("holdCursors " + std::to_string(count), ignored); });
  };
  for (auto _ : state) {
    const double fewSeconds = timeCursors(10000);
    const double manySeconds = timeCursors(40000);
    if (fewSeconds < 0 || manySeconds < 0) {
      state.SkipWithError(Tcl_GetStringResult(Interp()));
      return;
    }
    state.counters["ns_per_cursor_10000"] = fewSeconds * 1e9 / 10000;
    state.counters["ns_per_cursor_40000"] = manySeconds * 1e9 / 40000;
    state.counters["ratio"] = (manySeconds / 40000) / (fewSeconds / 10000);
  }
}

BENCHMARK(SelectIntVsForeach)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(SelectStringVsForeach)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(LoopGetVsForeach)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(CachedVsFreshCursor)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(NameLookupAt20000VsAt100)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(RowsSumVsForeach)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(CursorsAt40000VsAt10000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(RestrictVsHashSelect)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
