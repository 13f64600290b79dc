// Speed of the mapped views, each measured against a baseline taken in the same run and
// reported as a ratio counter:
//   HashInsertScaling  cost per insert into a hash view at 1,000,000 rows / at 10,000 rows
//                      (goal: at most 2);
//   HashFindSpeedup    linear Find on a plain view of 1,000,000 rows / keyed Find on a hash
//                      view over the same rows (goal: at least 1000);
//   BlockedInsertSpeedup  inserts at random positions into 1,000,000 rows, time per insert:
//                      plain view / blocked view (goal: at least 20). The blocked view takes
//                      10,000 inserts; the plain view, whose every insert moves half its rows,
//                      takes fewer, as its cost per insert hardly changes over 10,000 rows.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>

#include "bench/bench_timing.h"
#include "tabula/core/view.h"
#include "tabula/views/algebra.h"
#include "tabula/views/mapped.h"

namespace {

using bench_timing::Clock;
using bench_timing::Seconds;

const int kSmall = 10000;
const int kLarge = 1000000;
const int kRandomInserts = 10000;
const int kPlainInserts = 500;

c4_IntProp pKey("key");
c4_IntProp pVal("val");
c4_ViewProp pBlock("_B");

// A spread of distinct keys, so the table sees no artificial regularity.
int32_t KeyOf(int i) {
  return (int32_t)((uint32_t)i * 2654435761u);
}

double SecondsPerHashInsert(int rows) {
  c4_View base = (pKey, pVal);
  c4_View map;
  c4_View hv = base.Hash(map, 1);
  c4_Row r;
  Clock::time_point start = Clock::now();
  for (int i = 0; i < rows; ++i) {
    pKey(r) = KeyOf(i);
    pVal(r) = i;
    hv.Add(r);
  }
  return Seconds(start) / rows;
}

void HashInsertScaling(benchmark::State& state) {
  for (auto _ : state) {
    double small = SecondsPerHashInsert(kSmall);
    double large = SecondsPerHashInsert(kLarge);
    state.counters["us_per_insert_10k"] = small * 1e6;
    state.counters["us_per_insert_1m"] = large * 1e6;
    state.counters["ratio"] = large / small;
  }
}
BENCHMARK(HashInsertScaling)->Iterations(1)->Unit(benchmark::kMillisecond);

void HashFindSpeedup(benchmark::State& state) {
  c4_View base = (pKey, pVal);
  base.SetSize(kLarge);
  for (int i = 0; i < kLarge; ++i) pKey(base[i]) = KeyOf(i);
  c4_View map;
  c4_View hv = base.Hash(map, 1);
  std::mt19937 rng(1);
  const int linearFinds = 10, hashedFinds = 100000;
  for (auto _ : state) {
    c4_Row probe;
    Clock::time_point start = Clock::now();
    int found = 0;
    for (int i = 0; i < linearFinds; ++i) {
      pKey(probe) = KeyOf((int)(rng() % kLarge));
      found += base.Find(probe) >= 0;
    }
    double linear = Seconds(start) / linearFinds;
    start = Clock::now();
    for (int i = 0; i < hashedFinds; ++i) {
      pKey(probe) = KeyOf((int)(rng() % kLarge));
      found += hv.Find(probe) >= 0;
    }
    double hashed = Seconds(start) / hashedFinds;
    if (found != linearFinds + hashedFinds) state.SkipWithError("a key was not found");
    state.counters["us_per_linear_find"] = linear * 1e6;
    state.counters["us_per_hash_find"] = hashed * 1e6;
    state.counters["ratio"] = linear / hashed;
  }
}
BENCHMARK(HashFindSpeedup)->Iterations(1)->Unit(benchmark::kMillisecond);

double SecondsPerRandomInsert(c4_View& view, int inserts) {
  std::mt19937 rng(2);
  c4_Row r;
  pVal(r) = 7;
  Clock::time_point start = Clock::now();
  for (int i = 0; i < inserts; ++i) view.InsertAt((int)(rng() % (view.GetSize() + 1)), r);
  return Seconds(start) / inserts;
}

void BlockedInsertSpeedup(benchmark::State& state) {
  for (auto _ : state) {
    c4_Row r;
    pVal(r) = 1;
    c4_View plain(pVal);
    plain.InsertAt(0, r, kLarge);
    double plainTime = SecondsPerRandomInsert(plain, kPlainInserts);

    c4_View table(pBlock);
    table.SetSize(2);
    for (int i = 0; i < 2; ++i) ((c4_View)pBlock(table[i])).AddProperty(pVal);
    c4_View blocked = table.Blocked();
    blocked.InsertAt(0, r, kLarge);
    double blockedTime = SecondsPerRandomInsert(blocked, kRandomInserts);

    state.counters["us_per_plain_insert"] = plainTime * 1e6;
    state.counters["us_per_blocked_insert"] = blockedTime * 1e6;
    state.counters["ratio"] = plainTime / blockedTime;
  }
}
BENCHMARK(BlockedInsertSpeedup)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
