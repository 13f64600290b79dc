// Speed of the process-wide property name registry as scripts use it: names made from
// strings, held while the script runs, and made again from the same strings later. Each
// side is measured in the same run and reported as a ratio counter:
//   LookupAt20000VsAt100   making a property of a name that is already registered, per
//                          lookup, with 20,000 names registered / with 100 (goal: about 1;
//                          a scan of the registry makes it grow with the number of names);
//   NewNameAt20000VsAt100  registering a new name, per name, while filling the registry to
//                          20,000 names / to 100 names (goal: about 1).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_timing.h"
#include "tabula/core/property.h"

namespace {

using bench_timing::Clock;
using bench_timing::Seconds;

const int kManyNames = 20000;
const int kFewNames = 100;
const int kRounds = 5;

// Names as a script makes them: a common prefix, so the first letters do not tell them
// apart, and a number; prefix keeps the names of each fill distinct from earlier ones.
std::vector<std::string> MakeNames(const std::string& prefix, int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back("column_" + prefix + "_" + std::to_string(i));
  return names;
}

// Registers count new names and keeps a property of each; returns the seconds per name.
double FillRegistry(const std::string& prefix, int count,
                    std::vector<std::unique_ptr<c4_Property>>& held) {
  const std::vector<std::string> names = MakeNames(prefix, count);
  const Clock::time_point start = Clock::now();
  for (const std::string& name : names) held.emplace_back(new c4_Property('S', name.c_str()));
  return Seconds(start) / count;
}

// Makes and drops a property of every held name, passes times; returns seconds per lookup.
// Names are looked up in another case than they were written in, as scripts may.
double LookUpAll(const std::vector<std::unique_ptr<c4_Property>>& held, int passes) {
  std::vector<std::string> names;
  for (const auto& p : held) {
    std::string name = p->Name();
    name[0] = 'C';
    names.push_back(name);
  }
  return bench_timing::Fastest(kRounds, [&] {
    const Clock::time_point start = Clock::now();
    int sum = 0;
    for (int pass = 0; pass < passes; ++pass) {
      for (const std::string& name : names) sum += c4_Property('S', name.c_str()).GetId();
    }
    benchmark::DoNotOptimize(sum);
    return Seconds(start) / ((double)passes * names.size());
  });
}

void LookupAt20000VsAt100(benchmark::State& state) {
  int round = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<c4_Property>> few;
    FillRegistry("few" + std::to_string(round), kFewNames, few);
    const double fewSeconds = LookUpAll(few, kManyNames / kFewNames);
    few.clear();

    std::vector<std::unique_ptr<c4_Property>> many;
    FillRegistry("many" + std::to_string(round), kManyNames, many);
    const double manySeconds = LookUpAll(many, 1);
    ++round;

    state.counters["ns_per_lookup_100"] = fewSeconds * 1e9;
    state.counters["ns_per_lookup_20000"] = manySeconds * 1e9;
    state.counters["ratio"] = manySeconds / fewSeconds;
  }
}

void NewNameAt20000VsAt100(benchmark::State& state) {
  int round = 0;
  for (auto _ : state) {
    // Filling to 100 names is too short to time alone: the fastest of many fills.
    double fewSeconds = 1e9;
    for (int i = 0; i < kManyNames / kFewNames; ++i) {
      std::vector<std::unique_ptr<c4_Property>> few;
      const std::string prefix = "new_few" + std::to_string(round) + "_" + std::to_string(i);
      fewSeconds = std::min(fewSeconds, FillRegistry(prefix, kFewNames, few));
    }
    double manySeconds = 1e9;
    for (int i = 0; i < 3 * kRounds; ++i) {  // a fill takes milliseconds: more rounds
      std::vector<std::unique_ptr<c4_Property>> many;
      const std::string prefix = "new_many" + std::to_string(round) + "_" + std::to_string(i);
      manySeconds = std::min(manySeconds, FillRegistry(prefix, kManyNames, many));
    }
    ++round;

    state.counters["ns_per_name_100"] = fewSeconds * 1e9;
    state.counters["ns_per_name_20000"] = manySeconds * 1e9;
    state.counters["ratio"] = manySeconds / fewSeconds;
  }
}

BENCHMARK(LookupAt20000VsAt100)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(NewNameAt20000VsAt100)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
