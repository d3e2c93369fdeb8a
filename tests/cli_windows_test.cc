// Cases only the Windows program has, run under Wine.
#include "cli.hpp"

namespace padweave::test {
namespace {

// A raw Windows volume (\\.\P:) has no file information, but the serial
// number of the volume it is, which every file on it carries: as the result
// it is refused where it is an input or holds one, and written where the
// inputs are on another volume. Under Wine, with drive P: made of the case's
// folder and its raw volume a loop device. Wine's mount manager learns of a
// drive only when its session starts, and then numbers a volume whose file
// system it does not know by its drive letter: so the case has a Wine of its
// own, made, stopped, given drive P: and started again; it is removed with
// the case's folder.
TEST(CommandLine, AWindowsRawVolumeIsKnownByItsSerialNumber) {
  const std::string wine = environment("PADWEAVE_COMMAND_PREFIX", "");
  if (!kWindowsProgram || wine.empty()) {
    GTEST_SKIP() << "needs the Windows program under Wine";
  }
  TestFolder folder;
  const Bytes imageBytes = pattern(64 << 10, 6);
  layOut(folder.path(), {directory("drive"), file("drive/image", imageBytes),
                         file("drive/data", kData), file("drive/code", kCode)});
  const LoopDevice device(folder.path() / "drive" / "image");
  if (device.path().empty()) {
    GTEST_SKIP() << "no loop device can be made here: " << device.why();
  }
  const fs::path own = folder.path() / "wine";
  std::string prefix = wineSettings(own);
  for (const char* name : {"prefix", "tmp", "config", "data", "cache"}) {
    fs::create_directories(own / name);
  }
  // The Wine of the case ends with it, whatever happens.
  struct Session {
    std::string prefix;
    void stop() const {
      std::system((prefix + " wineserver -k 2>/dev/null; " + prefix + " wineserver -w 2>/dev/null")
                      .c_str());
    }
    ~Session() { stop(); }
  } session{prefix};
  ASSERT_EQ(std::system((prefix + " wineboot --init >/dev/null 2>&1 </dev/null").c_str()), 0);
  session.stop();
  const fs::path dosdevices = own / "prefix" / "dosdevices";
  fs::create_directory_symlink(folder.path() / "drive", dosdevices / "p:");
  fs::create_symlink(device.path(), dosdevices / "p::");
  const fs::path onC = own / "prefix" / "drive_c" / "inputs";
  fs::create_directories(onC);
  layOut(onC, kInputs);
  prefix += " " + wine;

  const std::string volume = "\\\\.\\P:";
  const std::vector<std::string> refusedRuns[] = {{volume, "P:\\code", volume},
                                                  {"P:\\data", "P:\\code", volume},
                                                  {volume, "P:\\code", "P:\\image"}};
  for (const std::vector<std::string>& args : refusedRuns) {
    SCOPED_TRACE(args[0] + " " + args[1] + " " + args[2]);
    const ToolRun run = runIn(folder.path(), args, {}, {}, kBinary, prefix);
    EXPECT_EQ(run.out, withPlatformLineEnds(kDataOk + kCodeOk + kResultFailed));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(bytesEqual(readFile(folder.path() / "drive" / "image"), imageBytes));
    EXPECT_TRUE(bytesEqual(readFile(device.path()).substr(0, imageBytes.size()), imageBytes));
  }

  const ToolRun run = runIn(folder.path(), {"C:\\inputs\\data", "C:\\inputs\\code", volume}, {}, {},
                            kBinary, prefix);
  EXPECT_EQ(run.out, withPlatformLineEnds(kAllOpen + kCompleted));
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(bytesEqual(readFile(device.path()).substr(0, kData.size()), xorCycle(kData, kCode)));
}

// Under Wine, a file reached through two drives (C: and Z:, the Unix root)
// has two volume serial numbers, so its identity cannot tell it is one file.
// The input is opened denying writes to others, which Wine keeps for the
// Unix file: the result's open fails, and the data stays as it was.
TEST(CommandLine, AHardLinkToTheDataOnAnotherWindowsDriveIsRefused) {
  const fs::path prefix = kWinePrefix;
  if (!kWindowsProgram || prefix.empty()) {
    GTEST_SKIP() << "needs the Windows program under Wine, in a WINEPREFIX of its own";
  }
  TestFolder folder;
  layOut(folder.path(), {file("code", kCode)});
  const std::string name = "padweave-" + std::to_string(getpid()) + "-data";
  struct Removed {
    fs::path path;
    ~Removed() {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } data{prefix / "drive_c" / name};
  writeFile(data.path, kData);
  std::error_code linked;
  fs::create_hard_link(data.path, folder.path() / "out", linked);
  if (linked) {
    GTEST_SKIP() << "the Wine prefix and the temporary folder are on two file systems";
  }

  const ToolRun run = runIn(folder.path(), {"C:\\" + name, "code", "out"});

  EXPECT_EQ(run.out, withPlatformLineEnds(kDataOk + kCodeOk + kResultFailed));
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(bytesEqual(readFile(data.path), kData));
}

// The result is written denying writes to others, and only writes: during
// a run, another program that opens it for appending, as a logger sharing it
// with everyone would, is refused, and the result holds only what was
// converted; one that opens it to read, sharing everything, may. The run is
// held at its data, a FIFO, with its result emptied; append_to and
// hold_open are built beside the program's tests.
TEST(CommandLine, AResultBeingWrittenIsOpenToReadersAlone) {
  const fs::path tests = kBinary.parent_path() / "tests";
  const fs::path appendTo = tests / "append_to.exe";
  const fs::path holdOpen = tests / "hold_open.exe";
  if (!kWindowsProgram || !fs::exists(appendTo) || !fs::exists(holdOpen)) {
    GTEST_SKIP() << "needs the Windows program under Wine, with tests/append_to.exe and "
                    "tests/hold_open.exe beside it";
  }
  struct Case {
    const char* name;
    std::string other;  // the other program, which prints "held" or "refused"
    const char* says;
  };
  const Case cases[] = {
      {"appending", quoted(appendTo.string()) + " out && echo held || echo refused", "refused"},
      {"reading", quoted(holdOpen.string()) + " out r rwd </dev/null", "held"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFolder folder;
    layOut(folder.path(),
           {file("data", kData), file("code", kCode), file("out", "old"), fifo("fifo")});
    const std::string script =
        "cd " + quoted(folder.path().string()) + " || exit 99; " + kPrefix + " " +
        quoted(kBinary.string()) + " fifo code out >../run 2>&1 </dev/null & run=$!; " +
        "exec 3>fifo; until [ ! -s out ]; do sleep 0.01; done; { " + kPrefix + " " + c.other +
        "; } | tr -d \"\\r\" >../other; cat data >&3; exec 3>&-; wait $run";
    ASSERT_EQ(std::system(("timeout -k 5 60 sh -c " + quoted(script)).c_str()), 0);

    EXPECT_EQ(readFile(folder.path().parent_path() / "other"), std::string(c.says) + "\n");
    EXPECT_EQ(readFile(folder.path().parent_path() / "run"),
              withPlatformLineEnds(kAllOpen + kCompleted));
    EXPECT_TRUE(bytesEqual(readFile(folder.path() / "out"), xorCycle(kData, kCode)));
  }
}

}  // namespace
}  // namespace padweave::test
