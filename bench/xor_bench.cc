// Throughput of the XOR kernel over one data block, keyed from a tile of
// repeated codebook bytes of a given length: the choice behind the tile
// length the conversion uses for short codebooks.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "conversion.hpp"

namespace {

void keyOneBlock(benchmark::State& state) {
  const std::size_t tile = static_cast<std::size_t>(state.range(0));
  std::vector<unsigned char> block(padweave::kBlockSize, 0x5a);
  std::vector<unsigned char> key(tile, 0xa5);
  for (auto _ : state) {
    for (std::size_t offset = 0; offset < block.size(); offset += tile) {
      padweave::xorInto(block.data() + offset, key.data(), std::min(tile, block.size() - offset));
    }
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
}

BENCHMARK(keyOneBlock)->ArgName("tile")->RangeMultiplier(4)->Range(4 << 10, 256 << 10);

}  // namespace

BENCHMARK_MAIN();
