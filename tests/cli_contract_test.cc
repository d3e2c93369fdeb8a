// The contract of the command line: usage, the messages in their order, the
// bytes of the result, what is refused, and what a run leaves behind.
#include <sys/xattr.h>

#include <optional>

#include "cli.hpp"

namespace padweave::test {
namespace {

class CommandLine : public testing::TestWithParam<CliCase> {};

TEST_P(CommandLine, PrintsExactlyAndLeavesTheExpectedFiles) {
  const CliCase& c = GetParam();
  if (c.posixOnly && kWindowsProgram) {
    GTEST_SKIP() << "needs a POSIX system";
  }
  runAndCheck(c);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLine,
    testing::Values(
        // A wrong argument count prints the usage text alone and opens nothing.
        CliCase{"NoArguments", kInputs, {}, kUsage, {}},
        CliCase{"OneArgument", kInputs, {"data"}, kUsage, {}},
        CliCase{"TwoArguments", kInputs, {"data", "code"}, kUsage, {}},
        CliCase{"FourArguments", kInputs, {"data", "code", "out", "more"}, kUsage, {}},

        CliCase{"Converts", kInputs, {"data", "code", "out"}, kAllOpen + kCompleted,
                {{"out", xorCycle(kData, kCode)}, {"data", kData}, {"code", kCode}}},
        CliCase{"ConvertsBack", inputsAnd({file("encoded", xorCycle(kData, kCode))}),
                {"encoded", "code", "out"}, kAllOpen + kCompleted, {{"out", kData}}},
        CliCase{"EmptiesALongerResult", inputsAnd({file("out", Bytes(100, 'x'))}),
                {"data", "code", "out"}, kAllOpen + kCompleted, {{"out", xorCycle(kData, kCode)}}},
        CliCase{"EveryByteValue", {file("data", everyByteValue()), file("code", "\r\n\x1a")},
                {"data", "code", "out"}, kAllOpen + kCompleted,
                {{"out", xorCycle(everyByteValue(), "\r\n\x1a")}}},
        CliCase{"CodebookLongerThanData", {file("data", kData), file("code", "the longer codebook")},
                {"data", "code", "out"}, kAllOpen + kCompleted,
                {{"out", xorCycle(kData, "the longer codebook")}}},
        CliCase{"EndOfFileCharacters", {file("data", Bytes(300, '\x1a') + "\r\n\x1a\n"), file("code", "\x1a\0"s)},
                {"data", "code", "out"}, kAllOpen + kCompleted,
                {{"out", xorCycle(Bytes(300, '\x1a') + "\r\n\x1a\n", "\x1a\0"s)}}},
        CliCase{"NamesOutsideAsciiAndWithSpaces",
                {file("dätä ключ.bin", kData), file("kôdé 符号", kCode)},
                {"dätä ключ.bin", "kôdé 符号", "résultat ✓.bin"}, kAllOpen + kCompleted,
                {{"résultat ✓.bin", xorCycle(kData, kCode)}}},
        CliCase{"DataFromAPipe", {pipe("data", kLongData), file("code", kCode)}, {"data", "code", "out"},
                kAllOpen + kCompleted, {{"out", xorCycle(kLongData, kCode)}}},
        CliCase{"CodebookFromAPipe", {file("data", kData), pipe("code", kCode)}, {"data", "code", "out"},
                kAllOpen + kCompleted, {{"out", xorCycle(kData, kCode)}}},
        // Each input is opened in its turn, data first: a writer that feeds
        // the data's FIFO before it opens the codebook's is served.
        CliCase{"DataFifoOpenedBeforeTheCodebookFifo", inputsAnd({fifo("dfifo"), fifo("cfifo")}),
                {"dfifo", "cfifo", "out"}, kAllOpen + kCompleted, {{"out", xorCycle(kData, kCode)}},
                {"", "", "timeout 10 sh -c 'cat data >dfifo && cat code >cfifo'"}, true},
        CliCase{"CodebookFromAPipeLongerThanTheData", {file("data", kData), pipe("code", kLongData)},
                {"data", "code", "out"}, kAllOpen + kCompleted, {{"out", xorCycle(kData, kLongData)}}},
        CliCase{"DataAndCodebookTheSameFile", kInputs, {"data", "data", "out"}, kAllOpen + kCompleted,
                {{"out", Bytes(kData.size(), '\0')}}},
        CliCase{"EmptyDataAndCodebook", {file("data", ""), file("code", "")}, {"data", "code", "out"},
                kAllOpen + kCompleted, {{"out", ""}}},
        CliCase{"EmptyData", {file("data", ""), file("code", kCode)}, {"data", "code", "out"},
                kAllOpen + kCompleted, {{"out", ""}}},

        // The result is created or emptied before the inputs are reported on.
        CliCase{"MissingData", {file("code", kCode)}, {"data", "code", "out"}, kDataFailed, {{"out", ""}}},
        CliCase{"MissingDataEmptiesTheResult", {file("code", kCode), file("out", "old")},
                {"data", "code", "out"}, kDataFailed, {{"out", ""}}},
        CliCase{"MissingCodebook", {file("data", kData)}, {"data", "code", "out"}, kDataOk + kCodeFailed,
                {{"out", ""}}},
        CliCase{"ResultInAMissingFolder", kInputs, {"data", "code", "nowhere/out"},
                kDataOk + kCodeOk + kResultFailed, {}},
        CliCase{"DataIsAFolder", inputsAnd({directory("folder")}), {"folder", "code", "out"}, kDataFailed,
                {{"out", ""}}},
        CliCase{"CodebookIsAFolder", inputsAnd({directory("folder")}), {"data", "folder", "out"},
                kDataOk + kCodeFailed, {{"out", ""}}},
        CliCase{"ResultIsAFolder", inputsAnd({directory("folder")}), {"data", "code", "folder"},
                kDataOk + kCodeOk + kResultFailed, {}},

        // A result that is one of the inputs would empty it before it is read.
        CliCase{"ResultIsTheData", kInputs, {"data", "code", "data"}, kDataOk + kCodeOk + kResultFailed,
                {{"data", kData}, {"code", kCode}}},
        CliCase{"ResultIsTheDataSpelledOtherwise", kInputs, {"data", "code", "./data"},
                kDataOk + kCodeOk + kResultFailed, {{"data", kData}}},
        CliCase{"ResultIsTheCodebook", kInputs, {"data", "code", "code"}, kDataOk + kCodeOk + kResultFailed,
                {{"code", kCode}}},
        CliCase{"ResultIsAHardLinkToTheData", inputsAnd({hardLink("out", "data")}), {"data", "code", "out"},
                kDataOk + kCodeOk + kResultFailed, {{"data", kData}, {"out", kData}}},
        CliCase{"ResultIsASymbolicLinkToTheCodebook", inputsAnd({symLink("out", "code")}),
                {"data", "code", "out"}, kDataOk + kCodeOk + kResultFailed, {{"code", kCode}}},
        // The same with files that are not regular: known by what is open,
        // refused at once rather than read back into themselves.
        CliCase{"ResultIsTheDataFifo", {pipe("fifo", kData), file("code", kCode)}, {"fifo", "code", "fifo"},
                kDataOk + kCodeOk + kResultFailed, {{"code", kCode}}, {}, true},
        CliCase{"ResultIsTheCodebookFifo", {file("data", kData), pipe("fifo", kCode)}, {"data", "fifo", "fifo"},
                kDataOk + kCodeOk + kResultFailed, {{"data", kData}}, {}, true},
        CliCase{"ResultIsTheDataOnStandardInput", inputsAnd({}), {"/dev/stdin", "code", "/dev/stdin"},
                kDataOk + kCodeOk + kResultFailed, {{"code", kCode}}, {"", "", "cat data"}, true},
        // A device that stores nothing is never the same file as another.
        CliCase{"NullDeviceAsDataAndResult", kInputs, {"/dev/null", "code", "/dev/null"},
                kAllOpen + kCompleted, {{"code", kCode}}, {}, true},
        // A pipe stores nothing to wait for: a reader that takes it all
        // has the whole result.
        CliCase{"ResultIsAPipeReadToItsEnd", inputsAnd({drain("fifo", 1000)}), {"data", "code", "fifo"},
                kAllOpen + kCompleted, {{"fifo.head", xorCycle(kData, kCode)}}, {}, true},
        CliCase{"NullDeviceAsResultAndStandardOutput", kInputs, {"data", "code", "/dev/null"}, "",
                {{"data", kData}}, {">/dev/null"}, true},

        // Failures during the conversion replace the completion line.
        CliCase{"DataReadFails", kInputs, {"/proc/self/mem", "code", "out"}, kAllOpen + kDataReadFailed,
                {{"out", ""}}, {}, true},
        CliCase{"EmptyCodebook", {file("data", kData), file("code", "")}, {"data", "code", "out"},
                kAllOpen + kCodeReadFailed, {{"out", ""}}},
        CliCase{"ResultOnAFullDevice", kInputs, {"data", "code", "/dev/full"},
                kAllOpen + kResultWriteFailed, {}},
        // Devices that store nothing are never one file with another.
        CliCase{"FullDeviceAsCodebookAndResult", kInputs, {"data", "/dev/full", "/dev/full"},
                kAllOpen + kResultWriteFailed, {{"data", kData}}, {}, true},
        CliCase{"RandomDeviceAsCodebookAndResult", kInputs, {"data", "/dev/urandom", "/dev/urandom"},
                kAllOpen + kCompleted, {{"data", kData}}, {}, true},
        CliCase{"NullDeviceAsCodebookAndResult", kInputs, {"data", "/dev/null", "/dev/null"},
                kAllOpen + kCodeReadFailed, {{"data", kData}}, {}, true},
        CliCase{"ZeroDeviceAsCodebookAndResult", kInputs, {"data", "/dev/zero", "/dev/zero"},
                kAllOpen + kCompleted, {{"data", kData}}, {}, true},

        // No signal ends a run: a write that fails is reported, the result
        // keeps what was converted before, and the status stays 0.
        CliCase{"ResultFifoWhoseReaderLeaves", {file("data", kLongData), file("code", kCode), drain("fifo", 10)},
                {"data", "code", "fifo"}, kAllOpen + kResultWriteFailed,
                {{"fifo.head", xorCycle(kLongData, kCode).substr(0, 10)}}, {}, true},
        CliCase{"ResultOverTheFileSizeLimit", {file("data", kLongData), file("code", kCode)},
                {"data", "code", "out"}, kAllOpen + kResultWriteFailed,
                {{"out", xorCycle(kLongData, kCode).substr(0, 100000)}}, {"", "prlimit --fsize=100000"}, true},
        // Standard output a FIFO whose only reader closed before the run.
        CliCase{"StandardOutputWithoutAReader", inputsAnd({fifo("sink")}), {"data", "code", "out"}, "",
                {{"out", xorCycle(kData, kCode)}}, {"3<>sink 4>sink 3<&- >&4 4>&-"}, true},
        // Standard output a pipe that the data would be read from: the
        // program holds its writing end, so it would wait for ever on its
        // own status lines.
        CliCase{"DataIsStandardOutputsPipe", inputsAnd({drain("sink", 1000)}),
                {"/dev/stdout", "code", "out"}, "", {{"sink.head", kDataFailed}, {"out", ""}},
                {">sink"}, true},

        // One pipe in two roles: each reader would take bytes from the
        // other, and a pipe whose other end only the program holds would
        // never be served. Regular files in the same places are harmless.
        CliCase{"DataAndCodebookOneFifo", {pipe("fifo", kLongData)}, {"fifo", "fifo", "out"},
                kDataOk + kCodeFailed, {{"out", ""}}},
        CliCase{"DataAndCodebookStandardInput", kInputs, {"/dev/stdin", "/dev/stdin", "out"},
                kDataOk + kCodeFailed, {{"out", ""}}, {"", "", "cat data"}, true},
        CliCase{"ResultIsStandardInputsPipe", kInputs, {"data", "code", "/dev/stdin"},
                kDataOk + kCodeOk + kResultFailed, {{"data", kData}}, {"", "", "cat data"}, true},
        CliCase{"ResultIsStandardInputsFile", inputsAnd({file("in", "older and longer")}),
                {"data", "code", "/dev/stdin"}, kAllOpen + kCompleted, {{"in", xorCycle(kData, kCode)}},
                {"<in"}, true},
        CliCase{"CodebookIsStandardErrorsPipe", inputsAnd({drain("sink", 100)}), {"data", "/dev/stderr", "out"},
                kDataOk + kCodeFailed, {{"out", ""}, {"sink.head", ""}}, {"2>sink"}, true},
        CliCase{"DataIsStandardErrorsPipe", inputsAnd({drain("sink", 100)}), {"/dev/stderr", "code", "out"},
                kDataFailed, {{"out", ""}, {"sink.head", ""}}, {"2>sink"}, true},
        CliCase{"DataIsStandardErrorsFile", inputsAnd({file("log", kData)}), {"/dev/stderr", "code", "out"},
                kAllOpen + kCompleted, {{"out", xorCycle(kData, kCode)}, {"log", kData}}, {"2>>log"}, true},

        // A closed standard descriptor is held by /dev/null, never taken by
        // a file the program opens.
        CliCase{"StandardInputClosed", kInputs, {"data", "/dev/stdin", "out"}, kAllOpen + kCodeReadFailed,
                {{"out", ""}}, {"<&-"}, true},
        CliCase{"StandardInputAndOutputClosed", {file("code", kCode)}, {"data", "code", "out"}, "",
                {{"out", ""}}, {"<&- >&-"}, true},
        CliCase{"StandardErrorClosed", kInputs, {"data", "/dev/stderr", "out"}, kAllOpen + kCodeReadFailed,
                {{"out", ""}}, {"2>&-"}, true},
        CliCase{"DataFromAnInheritedDescriptor", kInputs, {"/dev/fd/3", "code", "out"}, kAllOpen + kCompleted,
                {{"out", xorCycle(kData, kCode)}}, {"3<data"}, true},
        // A pipe given on descriptor 3 for reading, as <(command) gives it.
        CliCase{"DataFromAPipeOnAnInheritedDescriptor", kInputs, {"/dev/fd/3", "code", "out"},
                kAllOpen + kCompleted, {{"out", xorCycle(kData, kCode)}}, {"3<&0 0</dev/null", "", "cat data"},
                true},
        // A FIFO the program was also given for writing would never end: its
        // only other writer is the program itself. One it was also given for
        // reading would never fail when its reader leaves.
        CliCase{"DataIsAFifoTheProgramAlsoHoldsForWriting", inputsAnd({pipe("fifo", kData)}),
                {"fifo", "code", "out"}, kDataFailed, {{"out", ""}}, {"3<>fifo", "", "", 5}, true},
        CliCase{"DataIsStandardInputOpenForWriting", inputsAnd({pipe("fifo", kData)}),
                {"/dev/stdin", "code", "out"}, kDataFailed, {{"out", ""}}, {"<>fifo", "", "", 5}, true},
        CliCase{"ResultIsAFifoTheProgramAlsoHoldsForReading", inputsAnd({drain("fifo", 1)}),
                {"data", "code", "fifo"}, kDataOk + kCodeOk + kResultFailed, {{"fifo.head", ""}},
                {"3<>fifo", "", "", 5}, true},
        CliCase{"ResultIsStandardErrorOpenForReading", inputsAnd({drain("fifo", 1)}),
                {"data", "code", "fifo"}, kDataOk + kCodeOk + kResultFailed, {{"fifo.head", ""}},
                {"2<>fifo", "", "", 5}, true},

        // Each open of /dev/ptmx makes a new terminal whose other end nothing
        // holds: read, it would wait for ever; written, it would fill.
        CliCase{"DataIsANewTerminal", kInputs, {"/dev/ptmx", "code", "out"}, kDataFailed, {{"out", ""}},
                {"", "", "", 5}, true},
        CliCase{"CodebookIsANewTerminal", kInputs, {"data", "/dev/ptmx", "out"}, kDataOk + kCodeFailed,
                {{"out", ""}}, {"", "", "", 5}, true},
        CliCase{"ResultIsANewTerminal", kInputs, {"data", "code", "/dev/ptmx"}, kDataOk + kCodeOk + kResultFailed,
                {}, {"", "", "", 5}, true},

        // A codebook from standard input is read no further than the program
        // needs (the 1.5 MiB it holds, and one byte to tell it is longer):
        // the rest is left on the pipe for whoever reads it next.
        CliCase{"CodebookFromStandardInputLeavesTheRest",
                {file("data", kLongData), file("code", pattern(3000000, 19))},
                {"data", "/dev/stdin", "out"}, kAllOpen + kCompleted,
                {{"out", xorCycle(kLongData, pattern(3000000, 19))},
                 {"left", std::to_string(3000000 - (1536 << 10) - 1) + "\n"}},
                {"", "sh -c '\"$@\"; wc -c >left' sh", "cat code"}, true}),
    [](const testing::TestParamInfo<CliCase>& param) { return std::string(param.param.name); });
// clang-format on

// A codebook from a pipe cannot be read again from its start. Up to the
// 1.5 MiB the program holds whole, it is read once and keys every cycle of
// the data. A longer one, shorter than the data, must start over: the
// program may then convert correctly or report the codebook, but never give
// a wrong result.
TEST(CommandLine, APipedCodebookIsHeldWholeOrNeverWrong) {
  struct Case {
    std::size_t codeLength;
    bool held;
  };
  for (const Case c : {Case{std::size_t{1536} << 10, true}, Case{std::size_t{2} << 20, false}}) {
    SCOPED_TRACE("codebook of " + std::to_string(c.codeLength) + " bytes");
    TestFolder folder;
    const Bytes data = pattern(std::size_t{3} << 20, 1);
    const Bytes code = pattern(c.codeLength, 2);
    const std::vector<Entry> entries = {file("data", data), pipe("code", code)};
    layOut(folder.path(), entries);

    const ToolRun run = runIn(folder.path(), {"data", "code", "out"}, entries);

    const Bytes result = readFile(folder.path() / "out");
    const Bytes expected = xorCycle(data, code);
    if (c.held || run.out == withPlatformLineEnds(kAllOpen + kCompleted)) {
      EXPECT_EQ(run.out, withPlatformLineEnds(kAllOpen + kCompleted));
      EXPECT_TRUE(bytesEqual(result, expected));
    } else {
      EXPECT_EQ(run.out, withPlatformLineEnds(kAllOpen + kCodeReadFailed));
      EXPECT_GE(result.size(), code.size());
      EXPECT_TRUE(bytesEqual(result, expected.substr(0, result.size())));
    }
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
  }
}

// Standard input fed from the file `data` in two parts, with `between` run
// once the first 3,000,000 bytes are in the pipe: it holds far less, so by
// then the program has read all but the last few hundred KiB of them.
Setting feedingData(const std::string& between) {
  return {"", "", "head -c 3000000 data; " + between + "; tail -c +3000001 data"};
}

// The result is written from where a fresh open would write, whatever else
// happens to the file: emptied by another program part way (once the data
// on the pipe passed 3,000,000 bytes), it goes on at its own position, so
// the bytes from there on are where they belong and the file has the data's
// length, rather than the rest landing at its new end.
TEST(CommandLine, AResultEmptiedDuringTheRunIsWrittenInPlace) {
  if (kWindowsProgram) {
    GTEST_SKIP() << "needs a POSIX shell around the program";
  }
  TestFolder folder;
  const Bytes data = pattern(std::size_t{5} << 20, 15);
  layOut(folder.path(), {file("data", data), file("code", kCode)});

  const ToolRun run =
      runIn(folder.path(), {"/dev/stdin", "code", "out"}, {}, feedingData("truncate -s 0 out"));

  EXPECT_EQ(run.out, kAllOpen + kCompleted);
  EXPECT_EQ(run.err, "");
  const Bytes result = readFile(folder.path() / "out");
  ASSERT_EQ(result.size(), data.size());
  EXPECT_TRUE(bytesEqual(result.substr(3000000), xorCycle(data, kCode).substr(3000000)));
}

// Two file systems can hold different files under the same inode number, as
// two fresh tmpfs mounts do: such a result is another file, converted into.
// Mounted in a mount namespace of the run's own; the result is copied out.
TEST(CommandLine, TheSameInodeOnAnotherFileSystemIsAnotherFile) {
  if (kWindowsProgram) {
    GTEST_SKIP() << "needs Linux mounts";
  }
  if (!canHide()) {
    GTEST_SKIP() << "no mount namespace can be made here: " << whyNoMountNamespace();
  }
  TestFolder folder;
  layOut(folder.path(), inputsAnd({directory("a"), directory("b")}));
  constexpr int kNotTheSameInode = 77;
  const std::string mounts =
      "unshare -m sh -c 'mount -t tmpfs none a && mount -t tmpfs none b && cp data a/data &&"
      " : >b/out && [ $(stat -c %i a/data) = $(stat -c %i b/out) ] || exit " +
      std::to_string(kNotTheSameInode) + "; \"$@\"; status=$?; cp b/out out; exit $status' sh";

  const ToolRun run = runIn(folder.path(), {"a/data", "code", "b/out"}, {}, {"", mounts});
  if (run.status == kNotTheSameInode) {
    GTEST_SKIP() << "this kernel numbers tmpfs inodes across mounts";
  }

  EXPECT_EQ(run.out, kAllOpen + kCompleted);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(bytesEqual(readFile(folder.path() / "out"), xorCycle(kData, kCode)));
}

// A codebook too long to hold is streamed, and its length is fixed by its
// first cycle: emptied part way through the second (the data arriving on a
// pipe, so that the second cycle is under way when it happens), it is
// reported, and the result is a correct prefix, never keyed with a stale
// copy of it.
TEST(CommandLine, AStreamedCodebookEmptiedDuringTheRunIsReported) {
  if (kWindowsProgram) {
    GTEST_SKIP() << "needs a POSIX shell around the program";
  }
  TestFolder folder;
  const Bytes data = pattern(std::size_t{5} << 20, 3);
  const Bytes code = pattern(std::size_t{2} << 20, 4);
  layOut(folder.path(), {file("data", data), file("code", code)});

  // Once 3,000,000 bytes went into the pipe, which holds far less, the
  // program has keyed more than one cycle, and less than two.
  const ToolRun run =
      runIn(folder.path(), {"/dev/stdin", "code", "out"}, {}, feedingData("truncate -s 0 code"));

  EXPECT_EQ(run.out, withPlatformLineEnds(kAllOpen + kCodeReadFailed));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  const Bytes result = readFile(folder.path() / "out");
  EXPECT_GE(result.size(), code.size());
  EXPECT_LT(result.size(), 2 * code.size());
  EXPECT_TRUE(bytesEqual(result, xorCycle(data, code).substr(0, result.size())));
}

// Each status line leaves the program as it is printed: a run killed part way
// (here by Ctrl-C's signal, while it waits for data from a pipe whose writer
// is busy) has logged how far it got.
TEST(CommandLine, AKilledRunHasLoggedItsStatusLines) {
  if (kWindowsProgram) {
    GTEST_SKIP() << "needs POSIX signals";
  }
  TestFolder folder;
  layOut(folder.path(), {file("code", kCode)});

  const ToolRun run =
      runIn(folder.path(), {"/dev/stdin", "code", "out"}, {}, {"", "timeout -s INT 3", "sleep 4"});

  EXPECT_EQ(run.out, kAllOpen);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 124) << "the run was not ended by the signal";
}

// Under an address-space limit the program either converts exactly or touches
// no file: its buffers are part of it as it is loaded, and a C library stream
// it cannot have fails the open it belongs to, never with a message of the
// runtime. Swept 8 KiB at a time across the 512 KiB below the least limit
// under which it completes. Below the range where it starts at all, the
// system's loader fails before any of the program runs: nothing is printed
// and no file touched, but the loader may say why on the error stream.
TEST(CommandLine, AnAddressSpaceLimitNeverLeavesAHalfDoneRun) {
  if (kWindowsProgram || !kPrefix.empty()) {
    GTEST_SKIP() << "the limit would bind the command prefix too";
  }
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer reserves more address space than any limit here";
#endif
  TestFolder folder;
  const Bytes data = pattern(std::size_t{3} << 20, 7);
  const Bytes code = pattern(100, 8);
  layOut(folder.path(), {file("data", data), file("code", code)});
  const Bytes expected = xorCycle(data, code);
  const auto runUnder = [&](std::size_t limit) {
    writeFile(folder.path() / "out", "old");
    return runIn(folder.path(), {"data", "code", "out"}, {},
                 {"", "prlimit --as=" + std::to_string(limit)});
  };
  const auto completes = [&](std::size_t limit) {
    return runUnder(limit).out == kAllOpen + kCompleted;
  };

  std::size_t fails = std::size_t{1} << 20;
  std::size_t least = std::size_t{256} << 20;
  ASSERT_TRUE(completes(least));
  ASSERT_FALSE(completes(fails));
  while (least - fails > 1024) {
    const std::size_t middle = fails + (least - fails) / 2;
    (completes(middle) ? least : fails) = middle;
  }

  for (std::size_t limit = least - (std::size_t{512} << 10); limit <= least; limit += 8 << 10) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    const ToolRun run = runUnder(limit);
    const Bytes result = readFile(folder.path() / "out");
    if (run.out == kAllOpen + kCompleted) {
      EXPECT_TRUE(bytesEqual(result, expected));
    } else {
      EXPECT_EQ(result, "old");
    }
    if (run.status == 0) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_EQ(run.out, "") << "the program ran, yet did not end with status 0";
    }
  }
}

// Over 4 GiB, so that any 32-bit size or offset shows: a sparse data file with
// bytes written past the 4 GiB mark. It writes as much again, so it runs only
// when PADWEAVE_LARGE_TESTS=1 (as in CI).
TEST(LargeFile, ConvertsDataOver4GiBFully) {
  if (environment("PADWEAVE_LARGE_TESTS", "0") != "1") {
    GTEST_SKIP() << "set PADWEAVE_LARGE_TESTS=1 to convert a file of over 4 GiB";
  }
  constexpr std::uintmax_t k4GiB = std::uintmax_t{4} << 30;
  constexpr std::uintmax_t kSize = k4GiB + 1000003;
  const std::vector<std::uintmax_t> marks = {0, (std::uintmax_t{2} << 30) - 2, k4GiB - 5,
                                             k4GiB + 12345, kSize - 8};
  const Bytes mark = "\x1a\r\n0123";
  TestFolder folder;
  const fs::path data = folder.path() / "data";
  writeFile(folder.path() / "code", "key");
  {
    std::ofstream out(data, std::ios::binary);
    for (std::uintmax_t offset : marks) {
      out.seekp(static_cast<std::streamoff>(offset));
      out << mark;
    }
  }
  fs::resize_file(data, kSize);

  // Over 4 GiB read and written again: far longer than any other case,
  // most of all under emulation or on a disk.
  Setting unhurried;
  unhurried.seconds = 300;
  const ToolRun run = runIn(folder.path(), {"data", "code", "out"}, {}, unhurried);

  EXPECT_EQ(run.out, withPlatformLineEnds(kAllOpen + kCompleted));
  EXPECT_EQ(run.err, "");
  ASSERT_EQ(fs::file_size(folder.path() / "out"), kSize);
  std::ifstream result(folder.path() / "out", std::ios::binary);
  for (std::uintmax_t offset : marks) {
    for (std::uintmax_t at = offset - std::min<std::uintmax_t>(offset, 3);
         at < offset + mark.size() + 3 && at < kSize; ++at) {
      const bool inMark = at >= offset && at < offset + mark.size();
      const char dataByte = inMark ? mark[static_cast<std::size_t>(at - offset)] : '\0';
      result.seekg(static_cast<std::streamoff>(at));
      EXPECT_EQ(result.get(), static_cast<unsigned char>(dataByte ^ "key"[at % 3])) << "at " << at;
    }
  }
}

// Permissions bind only a user other than root, so as root the program runs
// as nobody.
TEST(CommandLine, UnreadableInputsAreNotAccessed) {
  const bool root = geteuid() == 0;
  if (root && !kPrefix.empty()) {
    GTEST_SKIP() << "the command prefix may not run as another user";
  }
  const std::string prefix =
      root ? "setpriv --reuid=nobody --regid=nogroup --clear-groups " + kPrefix : kPrefix;
  struct Case {
    const char* unreadable;
    Bytes out;
  };
  for (const Case& c : {Case{"data", kDataFailed}, Case{"code", kDataOk + kCodeFailed}}) {
    SCOPED_TRACE(c.unreadable);
    TestFolder folder;
    layOut(folder.path(), kInputs);
    fs::permissions(folder.path(), fs::perms::all);
    fs::permissions(folder.path() / c.unreadable, fs::perms::none);

    const ToolRun run = runIn(folder.path(), {"data", "code", "out"}, {}, {}, kBinary, prefix);

    EXPECT_EQ(run.out, withPlatformLineEnds(c.out));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(namesIn(folder.path()), (std::set<std::string>{"code", "data", "out"}));
    EXPECT_EQ(fs::file_size(folder.path() / "out"), 0U);
  }
}

// Inputs that may not be written are read all the same, on every system
// (Windows marks such a file read-only, an attribute that directories carry
// too).
TEST(CommandLine, ReadOnlyInputsAreConverted) {
  TestFolder folder;
  layOut(folder.path(), kInputs);
  for (const char* name : {"data", "code"}) {
    fs::permissions(folder.path() / name,
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  }

  const ToolRun run = runIn(folder.path(), {"data", "code", "out"});

  EXPECT_EQ(run.out, withPlatformLineEnds(kAllOpen + kCompleted));
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(bytesEqual(readFile(folder.path() / "out"), xorCycle(kData, kCode)));
}

TEST(CommandLine, UsageNamesTheToolWhateverItsFileIsCalled) {
  TestFolder folder;
  const fs::path renamed = folder.path().parent_path() / ("renamed" + kBinary.extension().string());
  fs::copy_file(kBinary, renamed);

  const ToolRun run = runIn(folder.path(), {"only one"}, {}, {}, renamed);

  EXPECT_EQ(run.out, kUsage);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
}

// A result the run creates lets group and others do nothing that a regular
// file among its inputs keeps from them: a plain text decoded with a private
// codebook is private too. The owner keeps reading and writing, the umask
// still applies, a result that exists keeps its permissions, and a pipe
// keeps nothing from anyone.
TEST(CommandLine, AResultTheRunCreatesIsNoMoreOpenThanItsInputs) {
  if (kWindowsProgram) {
    GTEST_SKIP() << "POSIX permissions; on Windows a new file takes its folder's access rules";
  }
  struct Case {
    const char* name;
    fs::perms data;
    fs::perms code;
    const char* umask;
    std::optional<fs::perms> existing;  // the result's before the run, where it exists
    bool pipedData;
    fs::perms expected;
  };
  constexpr fs::perms kPrivate = fs::perms(0600);
  constexpr fs::perms kShared = fs::perms(0644);
  const Case cases[] = {
      {"a private codebook", kShared, kPrivate, "022", std::nullopt, false, kPrivate},
      {"private data", fs::perms(0640), kShared, "022", std::nullopt, false, fs::perms(0640)},
      {"inputs readable by all", kShared, kShared, "022", std::nullopt, false, kShared},
      {"inputs readable by all, a private umask", kShared, kShared, "077", std::nullopt, false,
       kPrivate},
      {"read-only inputs", fs::perms(0444), fs::perms(0444), "022", std::nullopt, false, kShared},
      {"an existing result", kShared, kPrivate, "022", kShared, false, kShared},
      {"piped data and a shared codebook", kPrivate, kShared, "022", std::nullopt, true, kShared},
      {"piped data and a private codebook", kShared, kPrivate, "022", std::nullopt, true, kPrivate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFolder folder;
    layOut(folder.path(), kInputs);
    fs::permissions(folder.path() / "data", c.data);
    fs::permissions(folder.path() / "code", c.code);
    if (c.existing) {
      writeFile(folder.path() / "out", "old");
      fs::permissions(folder.path() / "out", *c.existing);
    }
    Setting setting;
    setting.wrapper = "sh -c 'umask "s + c.umask + "; exec \"$@\"' sh";
    if (c.pipedData) {
      setting.input = "cat data";
    }

    const ToolRun run =
        runIn(folder.path(), {c.pipedData ? "/dev/stdin" : "data", "code", "out"}, {}, setting);

    EXPECT_EQ(run.out, kAllOpen + kCompleted);
    EXPECT_TRUE(bytesEqual(readFile(folder.path() / "out"), xorCycle(kData, kCode)));
    EXPECT_EQ(fs::status(folder.path() / "out").permissions(), c.expected);
  }
}

// An ACL as the kernel takes it in an extended attribute: a version, then
// entries of a tag, permission bits and an id, little-endian, in the order
// of their tags.
struct AclEntry {
  std::uint16_t tag;
  std::uint16_t permissions;
  std::uint32_t id = 0xffffffffU;  // none, for the owner, owning group, mask and others
};
constexpr std::uint16_t kAclOwner = 0x01;
constexpr std::uint16_t kAclUser = 0x02;
constexpr std::uint16_t kAclOwningGroup = 0x04;
constexpr std::uint16_t kAclMask = 0x10;
constexpr std::uint16_t kAclOthers = 0x20;

Bytes aclBytes(const std::vector<AclEntry>& entries) {
  Bytes bytes;
  const auto little = [&bytes](std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) {
      bytes += static_cast<char>((value >> (8 * i)) & 0xffU);
    }
  };
  little(2, 4);
  for (const AclEntry& entry : entries) {
    little(entry.tag, 2);
    little(entry.permissions, 2);
    little(entry.id, 4);
  }
  return bytes;
}

bool setAcl(const fs::path& path, const char* which, const std::vector<AclEntry>& entries) {
  const Bytes bytes = aclBytes(entries);
  return setxattr(path.c_str(), which, bytes.data(), bytes.size(), 0) == 0;
}

// Readers of a result the run makes are readers of every input: a folder's
// default ACL (which the kernel lets override the umask), an input whose
// owning group is kept out by its ACL entry, not by its mode's group bits
// (the ACL's mask), and a setgid folder that gives the result a group no
// input has. Who can read is tried as those users, and the mode is checked.
TEST(CommandLine, AResultIsReadByNoOneItsInputsKeepOut) {
  if (kWindowsProgram) {
    GTEST_SKIP() << "POSIX permissions and ACLs";
  }
  if (geteuid() != 0) {
    GTEST_SKIP() << "reads the result as other users (needs root)";
  }
  constexpr std::uint32_t kNobody = 65534;
  constexpr std::uint32_t kUsers = 100;
  const std::string asNobody =
      "setpriv --reuid=nobody --regid=" + std::to_string(kNobody) + " --clear-groups";
  const std::string asUsers =
      "setpriv --reuid=nobody --regid=" + std::to_string(kUsers) + " --clear-groups";
  const std::string asRootGroup = "setpriv --reuid=nobody --regid=0 --clear-groups";
  struct Case {
    const char* name;
    std::string arrange;  // shell, in the folder, after the inputs are laid out
    std::vector<AclEntry> folderDefault;
    std::vector<AclEntry> codeAccess;
    const char* result;                // where the run writes
    const char* made;                  // the file that must be made
    fs::perms mode;                    // its mode
    std::vector<std::string> keptOut;  // who must not read it
  };
  const std::vector<AclEntry> openDefault = {{kAclOwner, 6}, {kAclOwningGroup, 4}, {kAclOthers, 4}};
  const std::vector<AclEntry> nobodyByDefault = {
      {kAclOwner, 7}, {kAclUser, 4, kNobody}, {kAclOwningGroup, 5}, {kAclMask, 7}, {kAclOthers, 5}};
  // Named users share the group class with the owning group: what the
  // inputs give no one outside their group is not theirs either.
  const std::vector<AclEntry> nobodyNamedGroupOut = {
      {kAclOwner, 6}, {kAclUser, 4, kNobody}, {kAclOwningGroup, 0}, {kAclMask, 4}, {kAclOthers, 0}};
  const std::vector<AclEntry> groupKeptOut = {
      {kAclOwner, 6}, {kAclUser, 4, 1}, {kAclOwningGroup, 0}, {kAclMask, 4}, {kAclOthers, 0}};
  const Case cases[] = {
      {"a default ACL open to all",
       "chmod 600 data code",
       openDefault,
       {},
       "out",
       "out",
       fs::perms(0600),
       {asNobody, asRootGroup}},
      {"a default ACL for a named user",
       "chmod 600 data code",
       nobodyByDefault,
       {},
       "out",
       "out",
       fs::perms(0600),
       {asNobody}},
      {"a default ACL for a named user, inputs open to their group",
       "chmod 660 data code",
       nobodyNamedGroupOut,
       {},
       "out",
       "out",
       fs::perms(0600),
       {asNobody}},
      {"a codebook its owning group may not read",
       "chmod 644 data",
       {},
       groupKeptOut,
       "out",
       "out",
       fs::perms(0600),
       {asRootGroup}},
      {"a setgid folder of another group",
       "chmod 640 data code && mkdir shared && chgrp " + std::to_string(kUsers) +
           " shared && chmod 2775 shared",
       {},
       {},
       "shared/out",
       "shared/out",
       fs::perms(0600),
       {asUsers}},
      // Its group's members are others to a result of another group.
      {"inputs that keep their own group out, not others",
       "chmod 604 data code && chgrp " + std::to_string(kUsers) + " data code",
       {},
       {},
       "out",
       "out",
       fs::perms(0600),
       {asUsers}},
      // Kept: a plain folder of readable inputs, and a dangling link.
      {"inputs readable by all", "chmod 644 data code", {}, {}, "out", "out", fs::perms(0644), {}},
      {"a dangling symbolic link",
       "chmod 600 code && ln -s made link",
       {},
       {},
       "link",
       "made",
       fs::perms(0600),
       {asNobody}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFolder folder;
    layOut(folder.path(), kInputs);
    ASSERT_EQ(std::system(("cd " + quoted(folder.path().string()) + " && " + c.arrange).c_str()),
              0);
    if ((!c.folderDefault.empty() &&
         !setAcl(folder.path(), "system.posix_acl_default", c.folderDefault)) ||
        (!c.codeAccess.empty() &&
         !setAcl(folder.path() / "code", "system.posix_acl_access", c.codeAccess))) {
      GTEST_SKIP() << "no POSIX ACLs on this file system";
    }
    Setting setting;
    setting.wrapper = "sh -c 'umask 022; exec \"$@\"' sh";

    const ToolRun run = runIn(folder.path(), {"data", "code", c.result}, {}, setting);

    EXPECT_EQ(run.out, kAllOpen + kCompleted);
    EXPECT_TRUE(bytesEqual(readFile(folder.path() / c.made), xorCycle(kData, kCode)));
    EXPECT_EQ(fs::status(folder.path() / c.made).permissions(), c.mode);
    for (const std::string& user : c.keptOut) {
      const std::string read = "cd " + quoted(folder.path().string()) + " && " + user + " cat " +
                               quoted(c.made) + " >/dev/null 2>&1";
      EXPECT_NE(std::system(read.c_str()), 0) << user << " reads " << c.made;
    }
  }
}

}  // namespace
}  // namespace padweave::test
