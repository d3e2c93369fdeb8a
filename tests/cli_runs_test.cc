// Runs against each other, and a caller's own locks.
#include <sys/stat.h>

#include <optional>

#include "cli.hpp"

namespace padweave::test {
namespace {

// The first run is held at a FIFO until the second one has ended: waiting to
// open its codebook, with its data claimed; or waiting for its data, with
// its result claimed (and emptied).
// The rows over a loop device (`onDevices`) are a case of their own, which
// the run under valgrind leaves out: valgrind warns of the loop-device query.
void twoRunsAtOnce(bool onDevices) {
  struct Case {
    const char* name;
    std::vector<std::string> first;
    const char* claimed;  // the first run's file claimed before it waits
    std::string hold;     // what holds the first run, from the shell
    std::string release;  // what lets it go on
    std::vector<std::string> second;
    Bytes firstOut;
    Bytes secondOut;
    std::map<std::string, Bytes> after;
    // Over a loop device over D, named L in the folder, with a second node
    // of it, `second`, as mknod makes one: a lock on one node is not on the
    // other. D holds a partition table, and L's partition is named P.
    bool onADevice = false;
    const char* arrange = ":";  // shell, in the folder, before the runs
  };
  const Bytes a = pattern(100000, 17);
  const Bytes b = pattern(100000, 18);
  // One partition from sector 64 to the end of D's 256 KiB, in a DOS table.
  constexpr std::size_t kPartitionAt = 64 * 512;
  Bytes d = pattern(256 << 10, 19);
  const Bytes entry("\0\0\0\0\x83\0\0\0\x40\0\0\0\xc0\x01\0\0", 16);
  d.replace(446, 64, entry + Bytes(48, '\0'));
  d.replace(510, 2, Bytes("\x55\xaa", 2));
  const Bytes writtenAtP =
      d.substr(0, kPartitionAt) + xorCycle(a, kCode) + d.substr(kPartitionAt + a.size());
  const Case cases[] = {
      // The first run reads A: the second may not write it.
      {"a result the other run reads",
       {"A", "fifo", "B"},
       "A",
       ":",
       "cat code >fifo",
       {"B", "code", "A"},
       kAllOpen + kCompleted,
       kDataOk + kCodeOk + kResultFailed,
       {{"A", a}, {"B", xorCycle(a, kCode)}}},
      // The first run writes B: the second may not read it.
      {"data the other run writes",
       {"fifo", "code", "B"},
       "B",
       "exec 3>fifo",
       "cat A >&3; exec 3>&-",
       {"B", "code", "C"},
       kAllOpen + kCompleted,
       kDataFailed,
       {{"A", a}, {"B", xorCycle(a, kCode)}, {"C", ""}}},
      {"a device the other run reads, written through another node",
       {"L", "fifo", "B"},
       "L",
       ":",
       "cat code >fifo",
       {"B", "code", "second"},
       kAllOpen + kCompleted,
       kDataOk + kCodeOk + kResultFailed,
       {{"D", d}, {"B", xorCycle(d, kCode)}},
       true},
      {"a device the other run writes, read through another node",
       {"fifo", "code", "second"},
       "second",
       "exec 3>fifo",
       "cat A >&3; exec 3>&-",
       {"L", "code", "C"},
       kAllOpen + kCompleted,
       kDataFailed,
       {{"D", xorCycle(a, kCode) + d.substr(a.size())}, {"C", ""}},
       true},
      // Through the stack: the file behind the loop device is claimed too.
      {"a loop device's file the other run reads",
       {"D", "fifo", "B"},
       "D",
       ":",
       "cat code >fifo",
       {"A", "code", "L"},
       kAllOpen + kCompleted,
       kDataOk + kCodeOk + kResultFailed,
       {{"D", d}, {"B", xorCycle(d, kCode)}},
       true},
      {"a loop device the other run writes, its file read",
       {"fifo", "code", "L"},
       "L",
       "exec 3>fifo",
       "cat A >&3; exec 3>&-",
       {"D", "code", "C"},
       kAllOpen + kCompleted,
       kDataFailed,
       {{"D", xorCycle(a, kCode) + d.substr(a.size())}, {"C", ""}},
       true},
      // A partition writes its disk's bytes, and so the loop device's file.
      {"a partition the other run writes, the file behind its disk read",
       {"fifo", "code", "P"},
       "P",
       "exec 3>fifo",
       "cat A >&3; exec 3>&-",
       {"D", "code", "C"},
       kAllOpen + kCompleted,
       kDataFailed,
       {{"D", writtenAtP}, {"C", ""}},
       true},
      {"a partition the other run writes, its disk read",
       {"fifo", "code", "P"},
       "P",
       "exec 3>fifo",
       "cat A >&3; exec 3>&-",
       {"L", "code", "C"},
       kAllOpen + kCompleted,
       kDataFailed,
       {{"D", writtenAtP}, {"C", ""}},
       true},
      // With the file deleted, the disk's node is all the runs share.
      {"a partition the other run writes, its disk read, the file behind deleted",
       {"fifo", "code", "P"},
       "P",
       "exec 3>fifo",
       "cat A >&3; exec 3>&-",
       {"L", "code", "C"},
       kAllOpen + kCompleted,
       kDataFailed,
       {{"C", ""}},
       true,
       "rm D"},
      {"a disk the other run reads, its partition written",
       {"L", "fifo", "B"},
       "L",
       ":",
       "cat code >fifo",
       {"A", "code", "P"},
       kAllOpen + kCompleted,
       kDataOk + kCodeOk + kResultFailed,
       {{"D", d}, {"B", xorCycle(d, kCode)}},
       true},
  };
  for (const Case& c : cases) {
    if (c.onADevice != onDevices) {
      continue;
    }
    SCOPED_TRACE(c.name);
    TestFolder folder;
    layOut(folder.path(),
           {file("A", a), file("B", b), file("D", d), file("code", kCode), fifo("fifo")});
    std::optional<LoopDevice> device;
    if (c.onADevice) {
      device.emplace(folder.path() / "D", "-P");
      struct stat status {};
      const std::string partition = device->path() + "p1";
      if (device->path().empty() || stat(device->path().c_str(), &status) != 0 ||
          mknod((folder.path() / "second").c_str(), S_IFBLK | 0600, status.st_rdev) != 0 ||
          // The kernel's own scan does not always add the partition: partx does.
          std::system(("partx -u " + device->path() + " 2>/dev/null; for i in $(seq 50); do [ -b " +
                       partition + " ] && exit 0; sleep 0.05; done; exit 1")
                          .c_str()) != 0) {
        std::cout << "not run here: " << c.name << " ("
                  << (device->path().empty() ? device->why() : "no second node or partition")
                  << ")\n";
        continue;
      }
      fs::create_symlink(device->path(), folder.path() / "L");
      fs::create_symlink(partition, folder.path() / "P");
    }
    const auto command = [&](const std::vector<std::string>& args, const char* out) {
      std::string line = kPrefix + " " + quoted(kBinary.string());
      for (const std::string& arg : args) {
        line += " " + quoted(arg);
      }
      return line + " >" + out + " 2>&1 </dev/null 3>&-";
    };
    // The first run has claimed its file once the file's lock is listed.
    const std::string script = "cd " + quoted(folder.path().string()) + " || exit 99; " +
                               c.arrange + "; " + command(c.first, "../first") + " & first=$!; " +
                               c.hold + "; inode=$(stat -L -c %i " + c.claimed + "); " +
                               "until grep -qE \" $first [0-9a-f]+:[0-9a-f]+:$inode \" "
                               "/proc/locks; do sleep 0.01; done; " +
                               command(c.second, "../second") + "; " + c.release + "; wait $first";
    ASSERT_EQ(std::system(("timeout -k 5 20 sh -c " + quoted(script)).c_str()), 0);

    EXPECT_EQ(readFile(folder.path().parent_path() / "first"), c.firstOut);
    EXPECT_EQ(readFile(folder.path().parent_path() / "second"), c.secondOut);
    for (const auto& [name, bytes] : c.after) {
      EXPECT_TRUE(bytesEqual(readFile(folder.path() / name), bytes)) << name;
    }
  }
}

TEST(CommandLine, TwoRunsNeverWriteEachOthersInputs) {
  if (kWindowsProgram) {
    GTEST_SKIP() << "needs a POSIX shell around two runs";
  }
  twoRunsAtOnce(false);
}

TEST(CommandLine, TwoRunsNeverWriteEachOthersInputsOnADevice) {
  if (kWindowsProgram) {
    GTEST_SKIP() << "needs a POSIX shell around two runs and a Linux loop device";
  }
  twoRunsAtOnce(true);
}

// A caller that serialises its jobs with flock(1) passes its locked
// descriptor on: that lock is the run's own. A shared lock does not give the
// run the result alone, a lock not passed on (flock -o) is another's, and a
// lock another process holds keeps the run out as before.
class CallersLock : public testing::TestWithParam<CliCase> {};

TEST_P(CallersLock, IsTheRunsOwn) {
  if (kWindowsProgram || std::system("flock -V >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs flock(1)";
  }
  runAndCheck(GetParam());
}

// Another process holds `how` (flock's option) on `file` while the run goes.
std::string heldElsewhere(const std::string& how, const std::string& file) {
  return "sh -c 'flock " + how + " " + file + " sleep 2 & sleep 0.5; exec \"$@\"' sh";
}

const Bytes kConverted = xorCycle(kData, kCode);
const std::vector<Entry> kWithOld = inputsAnd({file("out", "old")});
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, CallersLock,
    testing::Values(
        CliCase{"OnTheResult", kWithOld, {"data", "code", "out"}, kAllOpen + kCompleted,
                {{"out", kConverted}}, {"", "flock out"}},
        CliCase{"OnTheData", kWithOld, {"data", "code", "out"}, kAllOpen + kCompleted,
                {{"out", kConverted}}, {"", "flock data"}},
        CliCase{"SharedOnTheData", kWithOld, {"data", "code", "out"}, kAllOpen + kCompleted,
                {{"out", kConverted}}, {"", "flock -s data"}},
        CliCase{"OnTheDataAndTheCodebook", kWithOld, {"data", "data", "out"}, kAllOpen + kCompleted,
                {{"out", Bytes(kData.size(), '\0')}}, {"", "flock data"}},
        CliCase{"SharedOnTheResult", kWithOld, {"data", "code", "out"}, kDataOk + kCodeOk + kResultFailed,
                {{"out", "old"}}, {"", "flock -s out"}},
        CliCase{"NotPassedOn", kWithOld, {"data", "code", "out"}, kDataOk + kCodeOk + kResultFailed,
                {{"out", "old"}}, {"", "flock -o out"}},
        CliCase{"AnotherProcessSharesTheResult", kWithOld, {"data", "code", "out"},
                kDataOk + kCodeOk + kResultFailed, {{"out", "old"}}, {"", heldElsewhere("-s", "out")}},
        CliCase{"AnotherProcessHoldsTheData", kWithOld, {"data", "code", "out"}, kDataFailed,
                {{"out", ""}}, {"", heldElsewhere("-x", "data")}}),
    [](const testing::TestParamInfo<CliCase>& param) { return std::string(param.param.name); });
// clang-format on

// Two runs given one caller's lock on one result: the first holds the result
// while it waits for its data at a FIFO, and the second is refused.
TEST(CommandLine, TwoRunsUnderOneCallersLockNeverBothWriteTheResult) {
  if (kWindowsProgram || std::system("flock -V >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs flock(1) and a POSIX shell";
  }
  TestFolder folder;
  layOut(folder.path(), inputsAnd({file("out", "old"), fifo("fifo")}));
  const auto command = [&](const std::string& data, const char* log) {
    return kPrefix + " " + quoted(kBinary.string()) + " " + data + " code out >" + log +
           " 2>&1 </dev/null";
  };
  // The first run has claimed the result once its own lock is listed.
  writeFile(folder.path().parent_path() / "runs.sh",
            command("fifo", "../first") + " & first=$!; exec 4>fifo; inode=$(stat -c %i out); " +
                "until grep -qE \"OFDLCK .* [0-9a-f]+:[0-9a-f]+:$inode \" /proc/locks; do "
                "sleep 0.01; done; " +
                command("data", "../second") + "; cat data >&4; exec 4>&-; wait $first\n");
  // flock(1) opens the result at the lowest free descriptor, which runs.sh
  // must not take for the FIFO: a test runner may leave descriptor 3 open
  // (ctest does), and flock's would then be 4, the FIFO's.
  const std::string script = "cd " + quoted(folder.path().string()) +
                             " || exit 99; flock out sh ../runs.sh 3>&- 4>&- 5>&- 6>&-";
  ASSERT_EQ(std::system(("timeout -k 5 20 sh -c " + quoted(script)).c_str()), 0);

  EXPECT_EQ(readFile(folder.path().parent_path() / "first"), kAllOpen + kCompleted);
  EXPECT_EQ(readFile(folder.path().parent_path() / "second"), kDataOk + kCodeOk + kResultFailed);
  EXPECT_TRUE(bytesEqual(readFile(folder.path() / "out"), kConverted));
}

}  // namespace
}  // namespace padweave::test
