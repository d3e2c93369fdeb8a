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
                       // a codebook that cannot be read again from its start,
                       // or one whose length changed while it was streamed
  ResultWriteFailed,   // a write or the final flush of the result failed
};

// 256 KiB per read and write: few enough calls that their cost vanishes
// beside moving the bytes, and a block stays in a core's L2 cache between
// being read, keyed and written. In bench/run.sh, 128 and 512 KiB were no
// faster.
inline constexpr std::size_t kBlockSize = std::size_t{256} * 1024;

// A codebook up to 1.5 MiB is read once and kept in memory: streaming it again
// on every cycle costs as much as reading the data once more, and key files
// of a megabyte or so are common. The bound keeps the whole tool under 4 MiB
// resident whatever the size of its files.
inline constexpr std::size_t kCodebookCapacity = std::size_t{1536} * 1024;

// The buffers are claimed once for the process, before any file is opened
// (so a run that could not have them does not start, rather than failing
// after the result was emptied); these sizes can only make use of less.
struct BufferSizes {
  // Bytes of data read, converted and written per step, at most kBlockSize.
  std::size_t data = kBlockSize;
  // A codebook up to this length, at most kCodebookCapacity, is read once and
  // kept, so it may also be a pipe; a longer one is streamed a data block at
  // a time and read again from its start on every cycle.
  std::size_t codebook = kCodebookCapacity;
};

// XORs key[0, length) into block[0, length); the two must not overlap.
void xorInto(unsigned char* block, const unsigned char* key, std::size_t length);

// Writes to resultFile each byte of dataFile XOR-ed with the codebook byte at
// the same position modulo the codebook's length. The streams are borrowed:
// they stay open, positioned wherever the conversion left them. An empty data
// stream reads no codebook. On a failure, the bytes converted before it stay
// written. It moves whole blocks: on unbuffered streams they pass straight
// between the files and its buffers. Both buffer sizes must be at least 1.
// The buffers are the process's own, so one conversion runs at a time.
Outcome runConversion(std::FILE* dataFile, std::FILE* codeFile, std::FILE* resultFile,
                      BufferSizes sizes = {});

}  // namespace padweave
