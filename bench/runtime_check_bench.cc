// What checking the runtime part at every start costs: the runtime's own bytes (build/vessel
// from the top folder, or VESSEL_RUNTIME) hashed by the runtime check in the mark, zlib's
// CRC-32 and libsodium's SHA-256, each against a baseline in the same run: copying the same
// bytes once.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "payload/installer_mark.h"

namespace {

const std::string& Runtime() {
  static const std::string bytes = [] {
    const char* path = getenv("VESSEL_RUNTIME");
    std::ifstream in(path != nullptr ? path : "build/vessel", std::ios::binary);
    std::string data(std::istreambuf_iterator<char>(in), {});
    if (data.empty()) data.assign(3 << 20, 'x');  // no runtime found: a stand-in of its size
    return data;
  }();
  return bytes;
}

template <typename Hash>
void Run(benchmark::State& state, Hash hash) {
  const std::string& data = Runtime();
  for (auto _ : state) benchmark::DoNotOptimize(hash((const unsigned char*)data.data(), data.size()));
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)data.size());
}

void BM_Baseline_Copy(benchmark::State& state) {
  std::string copy(Runtime().size(), '\0');
  Run(state, [&](const unsigned char* p, size_t n) {
    memcpy(&copy[0], p, n);
    return copy[n / 2];
  });
}
void BM_RuntimeCheck(benchmark::State& state) {
  Run(state, [](const unsigned char* p, size_t n) { return vessel::RuntimeCheckOf(p, n); });
}
void BM_Crc32(benchmark::State& state) {
  Run(state, [](const unsigned char* p, size_t n) { return crc32(0, p, (uInt)n); });
}
void BM_Sha256(benchmark::State& state) {
  Run(state, [](const unsigned char* p, size_t n) {
    unsigned char sum[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(sum, p, n);
    return sum[0];
  });
}

BENCHMARK(BM_Baseline_Copy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RuntimeCheck)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Crc32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sha256)->Unit(benchmark::kMicrosecond);

}  // namespace
