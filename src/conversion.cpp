#include "conversion.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "platform.hpp"

namespace padweave {
namespace {

// A short codebook is repeated across this many bytes, so that the XOR runs
// over long spans; 16 KiB stays in the L1 cache beside the data streaming
// through, and keyed a block about a quarter faster than a 256 KiB tile
// (bench/xor_bench.cc).
constexpr std::size_t kTileLength = std::size_t{16} * 1024;

// Static, so that they are part of the program as it is loaded: a process
// that cannot have them never starts, and a running conversion never lacks
// memory. Pages the files never reach stay out of memory.
alignas(64) std::array<unsigned char, kBlockSize> dataBuffer;
// One byte more than the longest codebook held, so that a single read tells
// whether the codebook ends within it.
alignas(64) std::array<unsigned char, kCodebookCapacity + 1> codebookBuffer;

// The codebook as an endless sequence of key bytes, with one length L for the
// whole run, decided on the first fill. A codebook that ends within its
// buffer is held as read: a snapshot that later changes to the file cannot
// touch. A longer one is streamed a window at a time and read again from its
// start whenever it runs out; every cycle must then yield exactly the L bytes
// of the first, or the codebook is reported rather than mixed with another.
class Codebook {
 public:
  // buffer holds capacity + 1 bytes; window is at most that.
  Codebook(std::FILE* file, unsigned char* buffer, std::size_t capacity, std::size_t window)
      : file_(file), buffer_(buffer), capacity_(capacity), window_(window) {}

  // XORs the next key bytes into block[0, length). Returns how many bytes got
  // a key: fewer than length only when the codebook cannot supply any more.
  std::size_t applyTo(unsigned char* block, std::size_t length) {
    std::size_t keyed = 0;
    while (keyed < length) {
      if (next_ == end_ && !refill()) {
        break;
      }
      const std::size_t span = std::min(length - keyed, end_ - next_);
      xorInto(block + keyed, buffer_ + next_, span);
      keyed += span;
      next_ += span;
    }
    return keyed;
  }

 private:
  enum class State { Unread, Held, Streamed };

  bool refill() {
    switch (state_) {
      case State::Unread:
        return fillFirst();
      case State::Held:
        next_ = 0;
        return true;
      case State::Streamed:
        return readWindow();
    }
    return false;
  }

  bool fillFirst() {
    const std::size_t got = std::fread(buffer_, 1, capacity_ + 1, file_);
    if (std::ferror(file_) != 0 || got == 0) {
      return false;
    }
    if (got <= capacity_) {
      state_ = State::Held;
      return hold(got);
    }
    state_ = State::Streamed;
    readThisCycle_ = got;
    return show(got);
  }

  // Reads the next window of a streamed codebook, starting it over at its end.
  bool readWindow() {
    for (;;) {
      if (atEnd_) {
        if (!canRewind(file_) || std::fseek(file_, 0, SEEK_SET) != 0) {
          return false;
        }
        atEnd_ = false;
        readThisCycle_ = 0;
      }
      const std::size_t got = std::fread(buffer_, 1, window_, file_);
      if (std::ferror(file_) != 0) {
        return false;
      }
      readThisCycle_ += got;
      // A read shorter than asked for ends the cycle: the first one's end
      // fixes the length, every later one must end there too.
      const bool cycleEnds = got < window_;
      if (cycleEnds && length_ == 0) {
        length_ = readThisCycle_;
      }
      const bool lengthChanged =
          length_ != 0 && (readThisCycle_ > length_ || (cycleEnds && readThisCycle_ != length_));
      if (lengthChanged) {
        return false;
      }
      atEnd_ = cycleEnds;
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
    const std::size_t tile = std::min(capacity_, kTileLength);
    const std::size_t tiled = length * std::max<std::size_t>(1, tile / length);
    for (std::size_t filled = length; filled < tiled; filled *= 2) {
      std::memcpy(buffer_ + filled, buffer_, std::min(filled, tiled - filled));
    }
    return show(tiled);
  }

  std::FILE* file_;
  unsigned char* buffer_;
  std::size_t capacity_;  // the longest codebook held
  std::size_t window_;    // bytes read at a time from a streamed codebook
  State state_ = State::Unread;
  std::size_t next_ = 0;             // first unused key byte in the buffer
  std::size_t end_ = 0;              // end of the key bytes in the buffer
  bool atEnd_ = false;               // the stream is at its end: start it over before reading
  std::uint64_t readThisCycle_ = 0;  // bytes read since the stream's start
  std::uint64_t length_ = 0;         // a streamed codebook's length, once its first cycle ended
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
  unsigned char* const block = dataBuffer.data();
  const std::size_t blockSize = std::min(sizes.data, kBlockSize);
  const std::size_t capacity = std::min(sizes.codebook, kCodebookCapacity);
  // A window as long as a data block is keyed while it is still in the cache.
  Codebook codebook(codeFile, codebookBuffer.data(), capacity, std::min(blockSize, capacity + 1));
  for (;;) {
    const std::size_t got = std::fread(block, 1, blockSize, dataFile);
    const std::size_t keyed = codebook.applyTo(block, got);
    if (std::fwrite(block, 1, keyed, resultFile) != keyed) {
      return Outcome::ResultWriteFailed;
    }
    if (keyed < got) {
      return Outcome::CodebookReadFailed;
    }
    if (got < blockSize) {
      if (std::ferror(dataFile) != 0) {
        return Outcome::DataReadFailed;
      }
      break;
    }
  }
  return std::fflush(resultFile) == 0 ? Outcome::Completed : Outcome::ResultWriteFailed;
}

}  // namespace padweave
