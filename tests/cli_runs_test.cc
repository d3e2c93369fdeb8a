// Runs against each other, and a caller's own locks.
#include "cli.hpp"

namespace padweave::test {
namespace {

// The first run is held at a FIFO until the second one has ended: waiting to
// open its codebook, with its data claimed; or waiting for its data, with
// its result claimed (and emptied).
TEST(CommandLine, TwoRunsNeverWriteEachOthersInputs) {
  if (kWindowsProgram) {
    GTEST_SKIP() << "needs a POSIX shell around two runs";
  }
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
  };
  const Bytes a = pattern(100000, 17);
  const Bytes b = pattern(100000, 18);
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFolder folder;
    layOut(folder.path(), {file("A", a), file("B", b), file("code", kCode), fifo("fifo")});
    const auto command = [&](const std::vector<std::string>& args, const char* out) {
      std::string line = kPrefix + " " + quoted(kBinary.string());
      for (const std::string& arg : args) {
        line += " " + quoted(arg);
      }
      return line + " >" + out + " 2>&1 </dev/null 3>&-";
    };
    // The first run has claimed its file once the file's lock is listed.
    const std::string script = "cd " + quoted(folder.path().string()) + " || exit 99; " +
                               command(c.first, "../first") + " & first=$!; " + c.hold +
                               "; inode=$(stat -c %i " + c.claimed + "); " +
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

}  // namespace
}  // namespace padweave::test
