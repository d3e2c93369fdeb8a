#include "conversion.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "platform.hpp"

namespace padweave {
namespace {

// A short codebook is repeated across this many bytes, so that the XOR runs
// over long spans; 16 KiB stays in the L1 cache beside the data streaming
// through, and keyed a block about a quarter faster than a 256 KiB tile
// (bench/xor_bench.cc).
constexpr std::size_t kTileLength = std::size_t{16} * 1024;

// The codebook as an endless sequence of key bytes. A codebook that fits in
// the buffer is read once and kept; a longer one is streamed through the
// buffer and read again from its start whenever it runs out.
class Codebook {
 public:
  Codebook(std::FILE* file, std::size_t capacity)
      : file_(file), buffer_(new unsigned char[capacity]), capacity_(capacity) {}

  // XORs the next key bytes into block[0, length). Returns how many bytes got
  // a key: fewer than length only when the codebook cannot supply any more.
  std::size_t applyTo(unsigned char* block, std::size_t length) {
    std::size_t keyed = 0;
    while (keyed < length) {
      if (next_ == end_ && !refill()) {
        break;
      }
      const std::size_t span = std::min(length - keyed, end_ - next_);
      xorInto(block + keyed, buffer_.get() + next_, span);
      keyed += span;
      next_ += span;
      if (held_ && next_ == end_) {
        next_ = 0;
      }
    }
    return keyed;
  }

 private:
  // Loads the next stretch of the codebook into the buffer.
  bool refill() {
    for (;;) {
      if (exhausted_) {
        if (!canRewind(file_) || std::fseek(file_, 0, SEEK_SET) != 0) {
          return false;
        }
        exhausted_ = false;
        readThisCycle_ = 0;
      }
      const std::size_t got = std::fread(buffer_.get(), 1, capacity_, file_);
      if (std::ferror(file_) != 0) {
        return false;
      }
      readThisCycle_ += got;
      if (got == capacity_) {
        return show(got);
      }
      exhausted_ = true;
      // Everything read since the start is still in the buffer (either this
      // read or, when it got nothing, the one full read before it): keep it.
      if (readThisCycle_ <= capacity_) {
        return hold(static_cast<std::size_t>(readThisCycle_));
      }
      if (got > 0) {
        return show(got);
      }
    }
  }

  bool show(std::size_t length) {
    next_ = 0;
    end_ = length;
    return true;
  }

  // Keeps the whole codebook of the given length, repeated across the tile
  // where it is shorter.
  bool hold(std::size_t length) {
    if (length == 0) {
      return false;
    }
    const std::size_t tile = std::min(capacity_, kTileLength);
    const std::size_t tiled = length * std::max<std::size_t>(1, tile / length);
    for (std::size_t filled = length; filled < tiled; filled *= 2) {
      std::memcpy(buffer_.get() + filled, buffer_.get(), std::min(filled, tiled - filled));
    }
    held_ = true;
    return show(tiled);
  }

  std::FILE* file_;
  // Not zeroed: pages the codebook never reaches stay out of memory.
  std::unique_ptr<unsigned char[]> buffer_;  // NOLINT(modernize-avoid-c-arrays)
  std::size_t capacity_;
  std::size_t next_ = 0;             // first unused key byte in the buffer
  std::size_t end_ = 0;              // end of the key bytes in the buffer
  bool held_ = false;                // the buffer holds the whole codebook, repeated
  bool exhausted_ = false;           // the stream is at its end: start it over before reading
  std::uint64_t readThisCycle_ = 0;  // bytes read since the stream's start
};

}  // namespace

// __restrict: the promise that the two do not overlap lets the compiler
// vectorise the loop without a run-time overlap check.
void xorInto(unsigned char* __restrict block, const unsigned char* __restrict key,
             std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    block[i] ^= key[i];
  }
}

Outcome runConversion(std::FILE* dataFile, std::FILE* codeFile, std::FILE* resultFile,
                      BufferSizes sizes) {
  std::vector<unsigned char> block(sizes.data);
  Codebook codebook(codeFile, sizes.codebook);
  for (;;) {
    const std::size_t got = std::fread(block.data(), 1, block.size(), dataFile);
    const std::size_t keyed = codebook.applyTo(block.data(), got);
    if (std::fwrite(block.data(), 1, keyed, resultFile) != keyed) {
      return Outcome::ResultWriteFailed;
    }
    if (keyed < got) {
      return Outcome::CodebookReadFailed;
    }
    if (got < block.size()) {
      if (std::ferror(dataFile) != 0) {
        return Outcome::DataReadFailed;
      }
      break;
    }
  }
  return std::fflush(resultFile) == 0 ? Outcome::Completed : Outcome::ResultWriteFailed;
}

}  // namespace padweave
