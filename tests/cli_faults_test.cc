// System calls made to fail on purpose, one at a time: each failure is
// reported by its line, and leaves the files as the table says.
#include "cli.hpp"

namespace padweave::test {
namespace {

class SystemFault : public testing::TestWithParam<CliCase> {};

TEST_P(SystemFault, IsReportedAndLeavesTheExpectedFiles) {
  if (!kCanInject) {
    GTEST_SKIP() << "calls can be made to fail only in a Linux program of this build, run directly";
  }
  runAndCheck(GetParam());
}

// For `data code out`, the program calls, in this order: fcntl 1-3 (whether
// descriptors 0-2 are open); fstat 1-3 (the standard streams); fopen 1,
// fstat 4 and flock 1 (the data), fopen 2, fstat 5 and flock 2 (the
// codebook); open 1 of "out" (2 where it must be made), fstat 6, flock 3,
// fcntl 4-5 (append mode off),
// ftruncate 1 and fseek 1 (the result); fread 1 (data), fread 2 (codebook),
// fwrite 1; fflush 4 (the result; 1-3 and 5 are the status lines);
// fdatasync 1 (the result); fclose 1-3 (result, data, codebook).
const std::vector<Entry> kInputsAndOldResult = inputsAnd({file("out", "old")});
const Bytes kConverted = xorCycle(kData, kCode);
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Faults, SystemFault,
    testing::Values(
        // A file that cannot be identified cannot be checked: refused, and a
        // result refused so is left as it was.
        CliCase{"DataUnidentified", kInputsAndOldResult, {"data", "code", "out"}, kDataFailed, {{"out", ""}},
                failing("fstat", 4, EIO)},
        CliCase{"CodebookUnidentified", kInputsAndOldResult, {"data", "code", "out"}, kDataOk + kCodeFailed,
                {{"out", ""}}, failing("fstat", 5, EIO)},
        CliCase{"ResultUnidentified", kInputsAndOldResult, {"data", "code", "out"},
                kDataOk + kCodeOk + kResultFailed, {{"out", "old"}}, failing("fstat", 6, EIO)},
        // A standard stream the system cannot tell is left out of the
        // comparison; the run goes on.
        CliCase{"StandardOutputUnidentified", kInputsAndOldResult, {"data", "code", "out"},
                kAllOpen + kCompleted, {{"out", kConverted}}, failing("fstat", 2, EIO)},
        CliCase{"ResultOpenFails", kInputsAndOldResult, {"data", "code", "out"},
                kDataOk + kCodeOk + kResultFailed, {{"out", "old"}}, failingToOpen("out", 1, EACCES)},
        CliCase{"ResultCannotBeMade", kInputs, {"data", "code", "out"}, kDataOk + kCodeOk + kResultFailed, {},
                failingToOpen("out", 2, EACCES)},
        CliCase{"ResultModeUnknown", kInputsAndOldResult, {"data", "code", "out"},
                kDataOk + kCodeOk + kResultFailed, {{"out", "old"}}, failing("fcntl", 4, EIO)},
        CliCase{"ResultAppendModeStays", kInputsAndOldResult, {"data", "code", "out"},
                kDataOk + kCodeOk + kResultFailed, {{"out", "old"}}, failing("fcntl", 5, EIO)},
        CliCase{"ResultCannotBeEmptied", kInputsAndOldResult, {"data", "code", "out"},
                kDataOk + kCodeOk + kResultFailed, {{"out", "old"}}, failing("ftruncate", 1, EPERM)},
        CliCase{"ResultCannotGoToItsStart", kInputsAndOldResult, {"data", "code", "out"},
                kDataOk + kCodeOk + kResultFailed, {{"out", ""}}, failing("fseek", 1, EIO)},
        CliCase{"DataReadFails", kInputsAndOldResult, {"data", "code", "out"}, kAllOpen + kDataReadFailed,
                {{"out", ""}}, failing("fread", 1, EIO)},
        CliCase{"CodebookReadFails", kInputsAndOldResult, {"data", "code", "out"}, kAllOpen + kCodeReadFailed,
                {{"out", ""}}, failing("fread", 2, EIO)},
        CliCase{"ResultWriteFails", kInputsAndOldResult, {"data", "code", "out"}, kAllOpen + kResultWriteFailed,
                {{"out", ""}}, failing("fwrite", 1, ENOSPC)},
        CliCase{"ResultFlushFails", kInputsAndOldResult, {"data", "code", "out"}, kAllOpen + kResultWriteFailed,
                {{"out", kConverted}}, failing("fflush", 4, EIO)},
        // A write-back that fails is reported before the run could claim
        // the result is stored; a file that cannot be synced stores nothing
        // to wait for.
        CliCase{"ResultCannotBeStored", kInputsAndOldResult, {"data", "code", "out"},
                kAllOpen + kResultWriteFailed, {{"out", kConverted}}, failing("fdatasync", 1, EIO)},
        CliCase{"ResultHasNothingToStore", kInputsAndOldResult, {"data", "code", "out"},
                kAllOpen + kCompleted, {{"out", kConverted}}, failing("fdatasync", 1, EINVAL)},
        CliCase{"ResultOnAReadOnlyStore", kInputsAndOldResult, {"data", "code", "out"},
                kAllOpen + kCompleted, {{"out", kConverted}}, failing("fdatasync", 1, EROFS)},
        CliCase{"ResultThatCannotBeSynced", kInputsAndOldResult, {"data", "code", "out"},
                kAllOpen + kCompleted, {{"out", kConverted}}, failing("fdatasync", 1, EOPNOTSUPP)},
        // The first failure is the one reported: nothing is stored after it.
        CliCase{"ResultCannotBeStoredAfterTheCodebookFailed", {file("data", kData), file("code", "")},
                {"data", "code", "out"}, kAllOpen + kCodeReadFailed, {{"out", ""}},
                failing("fdatasync", 1, EIO)},
        // A file another run holds against this one's use of it: that file's
        // failure, and a result so held is left as it was. A file system
        // without locks is used unlocked.
        CliCase{"DataHeldByAnotherRun", kInputsAndOldResult, {"data", "code", "out"}, kDataFailed,
                {{"out", ""}}, failing("flock", 1, EWOULDBLOCK)},
        CliCase{"CodebookHeldByAnotherRun", kInputsAndOldResult, {"data", "code", "out"},
                kDataOk + kCodeFailed, {{"out", ""}}, failing("flock", 2, EWOULDBLOCK)},
        CliCase{"ResultHeldByAnotherRun", kInputsAndOldResult, {"data", "code", "out"},
                kDataOk + kCodeOk + kResultFailed, {{"out", "old"}}, failing("flock", 3, EWOULDBLOCK)},
        CliCase{"NoLocksOnTheFileSystem", kInputsAndOldResult, {"data", "code", "out"},
                kAllOpen + kCompleted, {{"out", kConverted}}, failing("flock", 3, ENOLCK)},
        CliCase{"NoLocksForThisFile", kInputsAndOldResult, {"data", "code", "out"},
                kAllOpen + kCompleted, {{"out", kConverted}}, failing("flock", 1, EOPNOTSUPP)},
        CliCase{"LocksRefusedForThisFile", kInputsAndOldResult, {"data", "code", "out"},
                kAllOpen + kCompleted, {{"out", kConverted}}, failing("flock", 2, EINVAL)},
        // Some file systems report a failed write only when the file is
        // closed.
        CliCase{"ResultCloseFails", kInputsAndOldResult, {"data", "code", "out"}, kAllOpen + kResultWriteFailed,
                {{"out", kConverted}}, failing("fclose", 1, EIO)},
        // The first failure is the one reported.
        CliCase{"ResultCloseFailsAfterTheCodebookFailed", {file("data", kData), file("code", "")},
                {"data", "code", "out"}, kAllOpen + kCodeReadFailed, {{"out", ""}},
                failing("fclose", 1, EIO)},
        // An input is closed once all of it was read and converted: a failing
        // close of it changes nothing the user has.
        CliCase{"DataCloseFails", kInputsAndOldResult, {"data", "code", "out"}, kAllOpen + kCompleted,
                {{"out", kConverted}}, failing("fclose", 2, EIO)},
        // With descriptor 0 closed and /dev/null not to be had, the data file
        // would take descriptor 0 and be read again as /dev/stdin: nothing is
        // opened at all.
        CliCase{"StandardInputCannotBeHeld", kInputs, {"data", "/dev/stdin", "out"}, "", {},
                failing("open", 1, EMFILE, "<&-")},
        // A descriptor that the system cannot tell about for another reason
        // than being closed is open: nothing is put in its place.
        CliCase{"StandardInputProbeFails", kInputsAndOldResult, {"data", "code", "out"},
                kAllOpen + kCompleted, {{"out", kConverted}}, failing("fcntl", 1, EIO)},
        // Descriptor 0 said to be closed, yet /dev/null opened elsewhere: the
        // program cannot tell what holds descriptor 0, and opens nothing.
        CliCase{"StandardInputInDoubt", kInputsAndOldResult, {"data", "code", "out"}, "", {{"out", "old"}},
                failing("fcntl", 1, EBADF)}),
    [](const testing::TestParamInfo<CliCase>& param) { return std::string(param.param.name); });
// clang-format on

}  // namespace
}  // namespace padweave::test
