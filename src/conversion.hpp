// The conversion: every data byte XOR-ed with the codebook, read cyclically.
#pragma once

#include <cstddef>
#include <cstdio>

namespace padweave {

// What a conversion did; the caller decides what to tell the user.
enum class Outcome {
  Completed,           // every data byte was converted, written and flushed
  DataReadFailed,      // the data stream failed; what was read before it is converted
  CodebookReadFailed,  // no key byte could be had: empty codebook, failed read,
                       // or a codebook that cannot be read again from its start
  ResultWriteFailed,   // a write or the final flush of the result failed
};

// 256 KiB: large enough that a read or write call is a negligible share of
// moving a block, small enough that the data block and the codebook buffer
// stay in a core's L2 cache while the XOR runs over them. Measured with
// bench/run.sh.
inline constexpr std::size_t kDefaultBlockSize = std::size_t{256} * 1024;

struct BufferSizes {
  // Bytes of data read, converted and written per step.
  std::size_t data = kDefaultBlockSize;
  // A codebook up to this length is kept in memory and reused, so it may be a
  // pipe; a longer one is streamed this many bytes at a time and read again
  // from its start on every cycle.
  std::size_t codebook = kDefaultBlockSize;
};

// Writes to resultFile each byte of dataFile XOR-ed with the codebook byte at
// the same position modulo the codebook's length. The streams are borrowed:
// they stay open, positioned wherever the conversion left them. An empty data
// stream reads no codebook. On a failure, the bytes converted before it stay
// written.
Outcome runConversion(std::FILE* dataFile, std::FILE* codeFile, std::FILE* resultFile,
                      BufferSizes sizes = {});

}  // namespace padweave
