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

}  // namespace
}  // namespace padweave::test
