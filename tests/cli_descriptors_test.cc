// The descriptors a run is started with: standard output's own file, pipes
// and FIFOs held as they were opened, however many, with or without /proc.
#include "cli.hpp"

namespace padweave::test {
namespace {

// The status lines go to standard output: a file that is also standard
// output's own, under any name, would have them mixed into what is read from
// it or written to it. Refused, it holds what it held and the status lines.
TEST(CommandLine, StandardOutputsOwnFileIsNeitherReadNorWritten) {
  if (kWindowsProgram) {
    // Wine makes the standard handles from Unix descriptors, and cannot tell
    // the file behind them (GetFileInformationByHandle fails).
    GTEST_SKIP() << "Wine tells no identity for its standard handles";
  }
  const Bytes earlier = "earlier lines\n";
  struct Case {
    std::vector<std::string> args;
    std::string redirect;
    std::map<std::string, Bytes> after;
  };
  const Case cases[] = {
      {{"data", "code", "log"}, ">log", {{"log", kDataOk + kCodeOk + kResultFailed}}},
      {{"data", "code", "/dev/stdout"}, ">log", {{"log", kDataOk + kCodeOk + kResultFailed}}},
      {{"data", "code", "log"}, ">>log", {{"log", earlier + kDataOk + kCodeOk + kResultFailed}}},
      {{"log", "code", "out"}, ">>log", {{"log", earlier + kDataFailed}, {"out", ""}}},
      {{"/dev/stdout", "code", "out"}, ">>log", {{"log", earlier + kDataFailed}, {"out", ""}}},
      {{"data", "log", "out"}, ">>log", {{"log", earlier + kDataOk + kCodeFailed}, {"out", ""}}},
      {{"data", "/dev/stdout", "out"},
       ">>log",
       {{"log", earlier + kDataOk + kCodeFailed}, {"out", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2] + " " + c.redirect);
    TestFolder folder;
    layOut(folder.path(), inputsAnd({file("log", withPlatformLineEnds(earlier))}));

    const ToolRun run = runIn(folder.path(), c.args, {}, {c.redirect});

    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    std::set<std::string> expectedNames = {"data", "code", "log"};
    for (const auto& [name, bytes] : c.after) {
      expectedNames.insert(name);
      EXPECT_EQ(readFile(folder.path() / name), withPlatformLineEnds(bytes)) << name;
    }
    EXPECT_EQ(namesIn(folder.path()), expectedNames);
    EXPECT_TRUE(bytesEqual(readFile(folder.path() / "data"), kData));
    EXPECT_TRUE(bytesEqual(readFile(folder.path() / "code"), kCode));
  }
}

// Standard output's file is held with all that is known of it, however
// little is known of what it is kept on: a file on a loop device whose
// image was deleted, one that nothing can be asked about (no /sys, no
// device nodes), or one on a stack of loop devices deeper than the walk
// follows. As the result or the data it is refused, and holds what it held
// and the status lines.
TEST(CommandLine, StandardOutputIsHeldWithAllThatIsKnownOfIt) {
  if (kWindowsProgram) {
    GTEST_SKIP() << "loop devices and mount namespaces";
  }
  if (!canHide()) {
    GTEST_SKIP() << "no mount namespace can be made here: " << whyNoMountNamespace();
  }
  struct Case {
    std::vector<std::string> args;
    Bytes log;
  };
  // The log as the result, and as the data.
  const std::vector<Case> refused = {
      {{"mnt/secret", "mnt/code", "mnt/log"}, "old\n" + kDataOk + kCodeOk + kResultFailed},
      {{"mnt/log", "mnt/code", "mnt/out"}, "old\n" + kDataFailed},
  };
  struct Arrangement {
    const char* name;
    std::string make;  // shell, in the folder: mnt/secret and mnt/code on a mounted file system
    std::string unmake;
    std::string around;
    std::vector<Case> cases;
  };
  const std::string onALoopDevice = ext4OnALoopDevice + " && cp code mnt/code";
  const Arrangement arrangements[] = {
      {"the image deleted", onALoopDevice + " && rm fs.img", unmountAndDetach, "", refused},
      {"without /sys and device nodes", onALoopDevice, unmountAndDetach, hiding("/sys /dev"),
       refused},
      // A file on it counts as kept on any device: the data beside the log
      // is refused too.
      {"on nine loop devices, each over the one before",
       "truncate -s 8M img && mkfs.ext4 -q img || exit 77; below=img; "
       "for i in 1 2 3 4 5 6 7 8 9; do below=$(losetup -f --show \"$below\") || exit 77; "
       "echo \"$below\" >>devices.name; done; mount \"$below\" mnt || exit 77; "
       "head -c 1000 /dev/urandom >mnt/secret && cp code mnt/code",
       "umount mnt; tac devices.name | while read -r d; do losetup -d \"$d\"; done",
       "",
       {{{"mnt/secret", "mnt/code", "mnt/log"}, "old\n" + kDataFailed},
        {{"mnt/log", "mnt/code", "mnt/out"}, "old\n" + kDataFailed}}},
  };
  for (const Arrangement& a : arrangements) {
    SCOPED_TRACE(a.name);
    TestFolder folder;
    layOut(folder.path(), inputsAnd({directory("mnt")}));
    const Made made(folder.path(), a.make, a.unmake);
    if (!made.made()) {
      GTEST_SKIP() << "no loop device or ext4 can be made here: " << made.why();
    }
    for (const Case& c : a.cases) {
      SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
      writeFile(folder.path() / "mnt" / "log", "old\n");
      const ToolRun run = runIn(folder.path(), c.args, {}, {">>mnt/log", a.around});
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(readFile(folder.path() / "mnt" / "log"), c.log);
    }
  }
}

// Many descriptors given, as a parent that leaks them passes them on: the
// regular files and devices among them meet no role and are not counted;
// each pipe and FIFO is held, up to 256 of them, beyond which any pipe is
// refused.
std::string givenDescriptors(int from, int to, const std::string& opened, std::string last = {}) {
  return "bash -c 'for i in $(seq " + std::to_string(from) + " " + std::to_string(to) +
         "); do eval \"exec $i" + opened + "\"; done; " +
         (last.empty() ? "" : "exec " + last + "; ") + "exec \"$@\"' bash";
}

#if !defined(PADWEAVE_EPOLL_GIVEN)
#define PADWEAVE_EPOLL_GIVEN "epoll_given"
#endif
const std::string kEpollGiven = quoted(PADWEAVE_EPOLL_GIVEN);

class Descriptors : public testing::TestWithParam<CliCase> {};

TEST_P(Descriptors, AreHeldAsTheyWereOpened) {
  if (kWindowsProgram) {
    GTEST_SKIP() << "needs POSIX descriptors";
  }
  runAndCheck(GetParam());
}

const Bytes kConverted = xorCycle(kData, kCode);
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Many, Descriptors,
    testing::Values(
        CliCase{"APipeBesideAHundredFiles", kInputs, {"/dev/stdin", "code", "out"}, kAllOpen + kCompleted,
                {{"out", kConverted}}, {"", givenDescriptors(3, 102, "<code"), "cat data"}},
        CliCase{"APipeBesideAHundredNullDevices", kInputs, {"/dev/stdin", "code", "out"},
                kAllOpen + kCompleted, {{"out", kConverted}},
                {"", givenDescriptors(3, 102, "</dev/null"), "cat data"}},
        CliCase{"AFifoHeldForWritingAfterAHundredFiles", inputsAnd({pipe("fifo", kData)}),
                {"fifo", "code", "out"}, kDataFailed, {{"out", ""}},
                {"", givenDescriptors(3, 102, "<code", "103<>fifo"), "", 5}},
        // What /proc tells of an epoll descriptor runs to a line for each
        // thing it watches.
        CliCase{"AnEpollDescriptorAsStandardInput", kInputs, {"data", "code", "out"},
                kAllOpen + kCompleted, {{"out", kConverted}}, {"", kEpollGiven + " 0 8"}},
        CliCase{"APipeGivenAsOftenAsHeld", kInputs, {"/dev/stdin", "code", "out"}, kAllOpen + kCompleted,
                {{"out", kConverted}}, {"", givenDescriptors(3, 258, "<&0"), "cat data"}},
        CliCase{"APipeGivenMoreOftenThanHeld", kInputs, {"/dev/stdin", "code", "out"}, kDataFailed,
                {{"out", ""}}, {"", givenDescriptors(3, 259, "<&0"), "cat data"}}),
    [](const testing::TestParamInfo<CliCase>& param) { return std::string(param.param.name); });
// clang-format on

// Without /proc, as in a chroot before it is mounted or in a mount namespace
// that shows another PID namespace's: the descriptors are found by asking
// each one.
class WithoutProc : public testing::TestWithParam<CliCase> {};

TEST_P(WithoutProc, DescriptorsAreHeldAsTheyWereOpened) {
  if (kWindowsProgram) {
    GTEST_SKIP() << "descriptors as POSIX hands them on";
  }
  if (!canHide()) {
    GTEST_SKIP() << "no mount namespace can be made here: " << whyNoMountNamespace();
  }
  if (kSanitized) {
    GTEST_SKIP() << "the sanitizers cannot run the program without /proc";
  }
  runAndCheck(GetParam());
}

std::string withoutProc(const std::string& redirect = {}) {
  return hiding("/proc") + (redirect.empty() ? "" : " sh -c 'exec " + redirect + " \"$@\"' sh");
}

// Without /proc, under a descriptor limit of `limit`, with `redirect`
// (bash's, for descriptors past 9).
std::string withoutProcLimited(int limit, const std::string& redirect = {}) {
  return hiding("/proc") + " bash -c 'ulimit -n " + std::to_string(limit) + "; " +
         (redirect.empty() ? "" : "exec " + redirect + "; ") + "exec \"$@\"' bash";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, WithoutProc,
    testing::Values(
        CliCase{"AFifoAsTheData", inputsAnd({pipe("fifo", kData)}), {"fifo", "code", "out"},
                kAllOpen + kCompleted, {{"out", kConverted}}, {"", withoutProc(), "", 5}},
        CliCase{"AFifoAsTheResult", inputsAnd({drain("fifo", 1000)}), {"data", "code", "fifo"},
                kAllOpen + kCompleted, {{"fifo.head", kConverted}}, {"", withoutProc(), "", 5}},
        CliCase{"AFifoHeldForWritingAsTheData", inputsAnd({pipe("fifo", kData)}), {"fifo", "code", "out"},
                kDataFailed, {{"out", ""}}, {"", withoutProc("3<>fifo"), "", 5}},
        CliCase{"AFifoHeldForReadingAsTheResult", inputsAnd({drain("fifo", 1)}), {"data", "code", "fifo"},
                kDataOk + kCodeOk + kResultFailed, {{"fifo.head", ""}}, {"", withoutProc("3<>fifo"), "", 5}},
        CliCase{"AFifoHeldForWritingAfterThreeHundredFiles", inputsAnd({pipe("fifo", kData)}),
                {"fifo", "code", "out"}, kDataFailed, {{"out", ""}},
                {"", withoutProc() + " " + givenDescriptors(3, 302, "<code", "303<>fifo"), "", 5}},
        // The descriptors are asked in batches: the last of a batch, and the
        // last under the limit, are asked too.
        CliCase{"AFifoHeldAtTheLastDescriptorOfABatch", inputsAnd({pipe("fifo", kData)}),
                {"fifo", "code", "out"}, kDataFailed, {{"out", ""}},
                {"", withoutProcLimited(1024, "255<>fifo"), "", 5}},
        CliCase{"AFifoHeldAtTheLastDescriptorUnderTheLimit", inputsAnd({pipe("fifo", kData)}),
                {"fifo", "code", "out"}, kDataFailed, {{"out", ""}},
                {"", withoutProcLimited(1000, "999<>fifo"), "", 5}},
        // No batch reaches past the limit, which the system would refuse.
        CliCase{"AFifoUnderALimitOfAHundred", inputsAnd({pipe("fifo", kData)}), {"fifo", "code", "out"},
                kAllOpen + kCompleted, {{"out", kConverted}}, {"", withoutProcLimited(100), "", 5}},
        // More pipes than are held: every pipe is refused.
        CliCase{"TwoHundredAndSixtyFifosGiven", inputsAnd({pipe("fifo", kData), fifo("other")}),
                {"fifo", "code", "out"}, kDataFailed, {{"out", ""}},
                {"", withoutProc() + " " + givenDescriptors(3, 262, "<>other"), "", 5}}),
    [](const testing::TestParamInfo<CliCase>& param) { return std::string(param.param.name); });
// clang-format on

}  // namespace
}  // namespace padweave::test
