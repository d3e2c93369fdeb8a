#include "conversion.hpp"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "pattern.hpp"

namespace padweave {
namespace {

using Bytes = std::string;
using namespace std::string_literals;
using test::pattern;
using test::xorCycle;

// Closes the stream and removes the file it was made for, if any.
struct FileCloser {
  std::filesystem::path made;
  void operator()(std::FILE* stream) const {
    std::fclose(stream);
    if (!made.empty()) {
      std::error_code ignored;
      std::filesystem::remove(made, ignored);
    }
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A new file in the system's temporary folder, open for reading and writing.
// Not tmpfile(): on Windows that creates its files in the root of the drive,
// where a user may not write.
File temporaryFile() {
  static int made = 0;
#if defined(_WIN32)
  const int process = _getpid();
#else
  const int process = getpid();
#endif
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() /
      ("padweave-test-" + std::to_string(process) + "-" + std::to_string(++made));
#if defined(_WIN32)
  std::FILE* stream = _wfopen(path.c_str(), L"w+b");
#else
  std::FILE* stream = std::fopen(path.c_str(), "w+b");
#endif
  EXPECT_NE(stream, nullptr) << path;
  return File(stream, FileCloser{path});
}

constexpr std::size_t kBlock = kBlockSize;

File temporaryWith(const Bytes& bytes) {
  File stream = temporaryFile();
  EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), stream.get()), bytes.size());
  std::rewind(stream.get());
  return stream;
}

Bytes contentsOf(std::FILE* stream) {
  std::rewind(stream);
  Bytes bytes;
  char chunk[4096];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, stream)) > 0) {
    bytes.append(chunk, got);
  }
  return bytes;
}

struct Converted {
  Outcome outcome;
  Bytes result;
};

Converted convert(const Bytes& data, const Bytes& code, BufferSizes sizes = {}) {
  File dataFile = temporaryWith(data);
  File codeFile = temporaryWith(code);
  File resultFile = temporaryFile();
  const Outcome outcome = runConversion(dataFile.get(), codeFile.get(), resultFile.get(), sizes);
  return {outcome, contentsOf(resultFile.get())};
}

struct LengthCase {
  std::size_t dataLength;
  std::size_t codeLength;
  BufferSizes sizes;
};

std::ostream& operator<<(std::ostream& out, const LengthCase& c) {
  return out << "data " << c.dataLength << ", codebook " << c.codeLength << ", buffers "
             << c.sizes.data << "/" << c.sizes.codebook;
}

class ConversionLengths : public testing::TestWithParam<LengthCase> {};

TEST_P(ConversionLengths, MatchesTheByteLoopAndRoundTrips) {
  const LengthCase& c = GetParam();
  const Bytes data = pattern(c.dataLength, 1);
  const Bytes code = pattern(c.codeLength, 2);

  const Converted converted = convert(data, code, c.sizes);
  EXPECT_EQ(converted.outcome, Outcome::Completed);
  ASSERT_EQ(converted.result.size(), data.size());
  EXPECT_TRUE(converted.result == xorCycle(data, code));

  const Converted back = convert(converted.result, code, c.sizes);
  EXPECT_EQ(back.outcome, Outcome::Completed);
  EXPECT_TRUE(back.result == data);
}

// With the real buffer sizes: data lengths on either side of the block size;
// codebooks repeated across a tile, held whole, streamed, and exactly as long
// as the codebook buffer.
constexpr std::size_t kCapacity = kCodebookCapacity;
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    DefaultBuffers, ConversionLengths,
    testing::Values(LengthCase{0, 0, {}}, LengthCase{0, 5, {}}, LengthCase{1, 1, {}},
                    LengthCase{10, 3, {}}, LengthCase{3, 10, {}}, LengthCase{kBlock - 1, 3, {}},
                    LengthCase{kBlock, 3, {}}, LengthCase{kBlock + 1, 3, {}},
                    LengthCase{3 * kBlock + 5, 1, {}}, LengthCase{kBlock + 9, 8 * 1024 + 1, {}},
                    LengthCase{kBlock + 9, 16 * 1024 - 1, {}}, LengthCase{kBlock + 9, 16 * 1024 + 1, {}},
                    LengthCase{2 * kBlock + 7, kBlock + 1, {}},
                    LengthCase{2 * kCapacity + 7, kCapacity - 1, {}},
                    LengthCase{2 * kCapacity + 7, kCapacity, {}},
                    LengthCase{2 * kCapacity + 7, kCapacity + 1, {}},
                    LengthCase{kBlock + 1, 2 * kCapacity, {}},
                    LengthCase{5 * kCapacity, 4 * kBlock + 3, {}},
                    LengthCase{5 * kCapacity, 2 * kCapacity + 3, {}}));
// clang-format on

// With tiny buffers the same paths appear in a few bytes: codebooks shorter
// than, equal to, one more than, and multiples of the codebook buffer.
// clang-format off
INSTANTIATE_TEST_SUITE_P(SmallBuffers, ConversionLengths,
                         testing::Values(LengthCase{100, 7, {16, 8}}, LengthCase{100, 8, {16, 8}},
                                         LengthCase{100, 9, {16, 8}}, LengthCase{100, 16, {16, 8}},
                                         LengthCase{100, 17, {16, 8}}, LengthCase{17, 100, {16, 8}},
                                         LengthCase{16, 16, {16, 8}}, LengthCase{100, 3, {5, 64}},
                                         LengthCase{50, 3, {1, 1}}, LengthCase{50, 1, {1, 1}},
                                         LengthCase{33, 5, {7, 3}}));
// clang-format on

TEST(Conversion, EveryByteValueIsAnOrdinaryByte) {
  Bytes data;
  for (int round = 0; round < 3; ++round) {
    for (int value = 0; value < 256; ++value) {
      data.push_back(static_cast<char>(value));
    }
  }
  const Converted unchanged = convert(data, Bytes(1, '\0'));
  EXPECT_EQ(unchanged.outcome, Outcome::Completed);
  EXPECT_TRUE(unchanged.result == data);

  const Bytes code = "\r\n\x1a\x00\xff"s;
  const Converted keyed = convert(data, code);
  EXPECT_EQ(keyed.outcome, Outcome::Completed);
  EXPECT_TRUE(keyed.result == xorCycle(data, code));
}

TEST(Conversion, ACodebookIdenticalToTheDataGivesZeros) {
  const Bytes data = pattern(1000, 3);
  const Converted converted = convert(data, data, {64, 32});
  EXPECT_EQ(converted.outcome, Outcome::Completed);
  EXPECT_TRUE(converted.result == Bytes(1000, '\0'));
}

TEST(Conversion, AnEmptyCodebookKeysNothing) {
  EXPECT_EQ(convert("", "").outcome, Outcome::Completed);

  const Converted converted = convert("data", "");
  EXPECT_EQ(converted.outcome, Outcome::CodebookReadFailed);
  EXPECT_TRUE(converted.result.empty());
}

// A stream that reads `bytes` from a pipe, then its end. The bytes must fit in
// the pipe at once.
File pipeWith(const Bytes& bytes) {
  int ends[2];
#if defined(_WIN32)
  EXPECT_EQ(_pipe(ends, 1 << 16, _O_BINARY), 0);
  EXPECT_EQ(_write(ends[1], bytes.data(), static_cast<unsigned>(bytes.size())),
            static_cast<int>(bytes.size()));
  _close(ends[1]);
  File stream(_fdopen(ends[0], "rb"));
#else
  EXPECT_EQ(pipe(ends), 0);
  EXPECT_EQ(write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(ends[1]);
  File stream(fdopen(ends[0], "rb"));
#endif
  EXPECT_NE(stream, nullptr);
  return stream;
}

// A pipe cannot go back to its start: a codebook from one converts while it is
// held whole or outlasts the data, and is reported once it must start over.
struct PipeCase {
  const char* name;
  std::size_t codeLength;
  Outcome expected;
  std::size_t convertedLength;
};

class PipedCodebook : public testing::TestWithParam<PipeCase> {};

TEST_P(PipedCodebook, ConvertsOrReportsButIsNeverWrong) {
  const PipeCase& c = GetParam();
  const Bytes data = pattern(100, 10);
  const Bytes code = pattern(c.codeLength, 11);
  File dataFile = temporaryWith(data);
  File codeFile = pipeWith(code);
  File resultFile = temporaryFile();
  EXPECT_EQ(runConversion(dataFile.get(), codeFile.get(), resultFile.get(), {16, 8}), c.expected);
  EXPECT_TRUE(contentsOf(resultFile.get()) == xorCycle(data.substr(0, c.convertedLength), code));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, PipedCodebook,
                         testing::Values(PipeCase{"ShorterThanItsBuffer", 7, Outcome::Completed, 100},
                                         PipeCase{"AsLongAsItsBuffer", 8, Outcome::Completed, 100},
                                         PipeCase{"LongerThanTheData", 150, Outcome::Completed, 100},
                                         PipeCase{"MustStartOver", 20, Outcome::CodebookReadFailed, 20}),
                         [](const testing::TestParamInfo<PipeCase>& param) {
                           return std::string(param.param.name);
                         });
// clang-format on

#if defined(__GLIBC__)
// A stream over bytes in memory that fails on demand, for the faults a real
// file rarely shows: read errors part way, a codebook emptied while in use, a
// failing write.
struct Fake {
  // Implicit, so that a table can give a plain stream by its bytes alone.
  Fake(Bytes content = {}) : bytes(std::move(content)) {}

  Bytes bytes;
  std::size_t readErrorAt = Bytes::npos;  // reads fail from this offset on
  std::optional<Bytes> afterSeek;         // what the stream holds once it was repositioned
  bool writesFail = false;
  std::size_t next = 0;
};

File open(Fake& fake, const char* mode) {
  cookie_io_functions_t io{};
  io.read = [](void* cookie, char* buffer, std::size_t size) -> ssize_t {
    Fake& f = *static_cast<Fake*>(cookie);
    if (f.next >= f.readErrorAt) {
      errno = EIO;
      return -1;
    }
    const std::size_t end = std::min(f.bytes.size(), f.readErrorAt);
    const std::size_t count = std::min(size, end - std::min(end, f.next));
    f.bytes.copy(buffer, count, f.next);
    f.next += count;
    return static_cast<ssize_t>(count);
  };
  io.write = [](void* cookie, const char* buffer, std::size_t size) -> ssize_t {
    Fake& f = *static_cast<Fake*>(cookie);
    // A failed write returns 0, never -1: glibc takes a negative count for
    // bytes written, and copies past the caller's buffer.
    if (f.writesFail) {
      errno = ENOSPC;
      return 0;
    }
    f.bytes.append(buffer, size);
    return static_cast<ssize_t>(size);
  };
  io.seek = [](void* cookie, off64_t* offset, int whence) -> int {
    Fake& f = *static_cast<Fake*>(cookie);
    if (f.afterSeek) {
      f.bytes = *f.afterSeek;
    }
    const off64_t base = whence == SEEK_SET   ? 0
                         : whence == SEEK_CUR ? static_cast<off64_t>(f.next)
                                              : static_cast<off64_t>(f.bytes.size());
    f.next = static_cast<std::size_t>(base + *offset);
    *offset = static_cast<off64_t>(f.next);
    return 0;
  };
  File stream(fopencookie(&fake, mode, io));
  EXPECT_NE(stream, nullptr);
  return stream;
}

struct FaultCase {
  const char* name;
  Fake data;
  Fake code;
  bool resultFails;
  BufferSizes sizes;
  Outcome expected;
  std::size_t convertedLength;  // how much of the data reaches the result
};

class ConversionFaults : public testing::TestWithParam<FaultCase> {};

TEST_P(ConversionFaults, ReportsTheFaultAndKeepsWhatWasConverted) {
  FaultCase c = GetParam();
  const Bytes data = c.data.bytes;
  const Bytes code = c.code.bytes;
  Fake result;
  result.writesFail = c.resultFails;
  {
    File dataFile = open(c.data, "r");
    File codeFile = open(c.code, "r");
    File resultFile = open(result, "w");
    EXPECT_EQ(runConversion(dataFile.get(), codeFile.get(), resultFile.get(), c.sizes), c.expected);
  }
  if (!c.resultFails) {
    EXPECT_TRUE(result.bytes == xorCycle(data.substr(0, c.convertedLength), code));
  }
}

const Bytes kData = pattern(100, 4);
const Bytes kLongData = pattern(2 * kBlock + 9, 5);

Fake failingAt(const Bytes& bytes, std::size_t offset) {
  Fake fake{bytes};
  fake.readErrorAt = offset;
  return fake;
}

// A codebook whose file is changed before it is read again from its start.
Fake changedBySeek(const Bytes& bytes, Bytes after) {
  Fake fake{bytes};
  fake.afterSeek = std::move(after);
  return fake;
}

// Longer than the codebook buffer of {16, 8}, so streamed: a window of 9
// bytes, then 9, then 2 to end the first cycle.
const Bytes kStreamedCode = pattern(20, 9);

// clang-format off
const FaultCase kFaultCases[] = {
        FaultCase{"DataFailsAtOnce", failingAt(kData, 0), {"abc"}, false, {}, Outcome::DataReadFailed, 0},
        FaultCase{"DataFailsPartWay", failingAt(kData, 57), {"abc"}, false, {}, Outcome::DataReadFailed, 57},
        FaultCase{"DataFailsAfterABlock", failingAt(kLongData, kBlock + 3), {"abc"}, false, {},
                  Outcome::DataReadFailed, kBlock + 3},
        FaultCase{"EmptyDataReadsNoCodebook", {""}, failingAt("abc", 0), false, {}, Outcome::Completed, 0},
        FaultCase{"CodebookFailsAtOnce", {kData}, failingAt("abc", 0), false, {},
                  Outcome::CodebookReadFailed, 0},
        // A codebook that ends within its buffer is read in one fill: a read
        // that fails part way is reported, not taken for its end.
        FaultCase{"HeldCodebookFailsPartWay", {kData}, failingAt("abcdef", 3), false, {},
                  Outcome::CodebookReadFailed, 0},
        FaultCase{"StreamedCodebookFailsPartWay", {kData}, failingAt(pattern(40, 6), 20), false, {16, 8},
                  Outcome::CodebookReadFailed, 18},
        // A streamed codebook's length is fixed by its first cycle: a later
        // cycle of any other length is reported as soon as a read shows it
        // (at its end when shorter, past that length when longer), and no
        // byte past that length is ever keyed with.
        FaultCase{"StreamedCodebookEmptied", {kData}, changedBySeek(kStreamedCode, ""), false, {16, 8},
                  Outcome::CodebookReadFailed, 20},
        FaultCase{"StreamedCodebookShortened", {kData}, changedBySeek(kStreamedCode, kStreamedCode.substr(0, 15)),
                  false, {16, 8}, Outcome::CodebookReadFailed, 29},
        FaultCase{"StreamedCodebookShortenedToItsBuffer", {kData},
                  changedBySeek(kStreamedCode, kStreamedCode.substr(0, 8)), false, {16, 8},
                  Outcome::CodebookReadFailed, 20},
        FaultCase{"StreamedCodebookShortenedToAWindow", {kData},
                  changedBySeek(kStreamedCode, kStreamedCode.substr(0, 9)), false, {16, 8},
                  Outcome::CodebookReadFailed, 29},
        FaultCase{"StreamedCodebookGrown", {kData}, changedBySeek(kStreamedCode, kStreamedCode + "more!"),
                  false, {16, 8}, Outcome::CodebookReadFailed, 38},
        FaultCase{"StreamedCodebookGrownByAWindow", {kData},
                  changedBySeek(kStreamedCode, kStreamedCode + pattern(9, 12)), false, {16, 8},
                  Outcome::CodebookReadFailed, 38},
        // A codebook that fits its buffer is read once: changes to it later
        // do not matter.
        FaultCase{"HeldCodebookIsASnapshot", {kData}, changedBySeek(kStreamedCode.substr(0, 7), ""), false,
                  {16, 8}, Outcome::Completed, 100},
        FaultCase{"HeldCodebookAsLongAsItsBufferIsASnapshot", {kData},
                  changedBySeek(kStreamedCode.substr(0, 8), "x"), false, {16, 8}, Outcome::Completed, 100},
        FaultCase{"ResultFailsOnFlush", {kData}, {"abc"}, true, {}, Outcome::ResultWriteFailed, 0},
        FaultCase{"ResultFailsOnWrite", {kLongData}, {"abc"}, true, {}, Outcome::ResultWriteFailed, 0}};
// clang-format on

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, ConversionFaults, testing::ValuesIn(kFaultCases),
                         [](const testing::TestParamInfo<FaultCase>& param) {
                           return std::string(param.param.name);
                         });
// clang-format on

// Real files that fail the same way.
TEST(Conversion, ADirectoryAsDataFailsToRead) {
  File dataFile(std::fopen(".", "rb"));
  ASSERT_NE(dataFile, nullptr);
  File codeFile = temporaryWith("abc");
  File resultFile = temporaryFile();
  EXPECT_EQ(runConversion(dataFile.get(), codeFile.get(), resultFile.get()),
            Outcome::DataReadFailed);
}

TEST(Conversion, AFullDeviceFailsToWrite) {
  File dataFile = temporaryWith("short enough to sit in a stdio buffer");
  File codeFile = temporaryWith("abc");
  File resultFile(std::fopen("/dev/full", "wb"));
  ASSERT_NE(resultFile, nullptr);
  EXPECT_EQ(runConversion(dataFile.get(), codeFile.get(), resultFile.get()),
            Outcome::ResultWriteFailed);
}
#endif

}  // namespace
}  // namespace padweave
