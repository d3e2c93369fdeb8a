// Feeds the conversion random data, codebooks and buffer sizes, and checks
// every result against a byte-at-a-time model of it and the round trip.
//
// Input: two bytes of data block size, two of codebook buffer size, two that
// choose the codebook's length, then the codebook and the data.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "conversion.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

// Stops the run: libFuzzer keeps the input that led here.
void check(bool holds) {
  if (!holds) {
    std::abort();
  }
}

struct Converted {
  padweave::Outcome outcome;
  Bytes result;
};

Converted convert(Bytes data, Bytes code, padweave::BufferSizes sizes) {
  std::FILE* dataFile = fmemopen(data.data(), data.size(), "rb");
  std::FILE* codeFile = fmemopen(code.data(), code.size(), "rb");
  char* written = nullptr;
  std::size_t writtenLength = 0;
  std::FILE* resultFile = open_memstream(&written, &writtenLength);
  check(dataFile != nullptr && codeFile != nullptr && resultFile != nullptr);

  const padweave::Outcome outcome = padweave::runConversion(dataFile, codeFile, resultFile, sizes);
  check(std::fclose(resultFile) == 0);
  std::fclose(dataFile);
  std::fclose(codeFile);
  Converted converted{outcome, Bytes(written, written + writtenLength)};
  std::free(written);
  return converted;
}

std::size_t takeSize(const std::uint8_t*& input, std::size_t& left) {
  std::size_t value = 0;
  for (int i = 0; i < 2 && left > 0; ++i, ++input, --left) {
    value = value << 8 | *input;
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  std::size_t left = size;
  const padweave::BufferSizes sizes{1 + takeSize(input, left) % 1024,
                                    1 + takeSize(input, left) % 1024};
  const std::size_t codeLength = takeSize(input, left) % (left + 1);
  const Bytes code(input, input + codeLength);
  const Bytes data(input + codeLength, input + left);

  const Converted converted = convert(data, code, sizes);
  if (code.empty() && !data.empty()) {
    check(converted.outcome == padweave::Outcome::CodebookReadFailed);
    check(converted.result.empty());
    return 0;
  }
  check(converted.outcome == padweave::Outcome::Completed);
  check(converted.result.size() == data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    check(converted.result[i] == (data[i] ^ code[i % code.size()]));
  }

  const Converted back = convert(converted.result, code, sizes);
  check(back.outcome == padweave::Outcome::Completed);
  check(back.result == data);
  return 0;
}
