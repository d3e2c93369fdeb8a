// Terminals as the data and the result.
#include <poll.h>

#include "cli.hpp"

namespace padweave::test {
namespace {

// A pseudo-terminal whose other side the case holds, for the program to open
// by the terminal's name. The case holds that side open too, so that what it
// types waits there for the program.
class Terminal {
 public:
  Terminal() {
    controller_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (controller_ >= 0 && grantpt(controller_) == 0 && unlockpt(controller_) == 0) {
      name_ = ptsname(controller_);
      terminal_ = open(name_.c_str(), O_RDWR | O_NOCTTY);
    }
  }
  ~Terminal() {
    for (const int descriptor : {terminal_, controller_}) {
      if (descriptor >= 0) {
        close(descriptor);
      }
    }
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  bool ready() const { return terminal_ >= 0; }
  const std::string& name() const { return name_; }
  bool type(const Bytes& keys) const {
    return write(controller_, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
  }
  // What the terminal has shown so far, as its controller reads it.
  std::string shown() const {
    std::string text;
    char buffer[4096];
    pollfd ready{controller_, POLLIN, 0};
    while (poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0) {
      const ssize_t got = read(controller_, buffer, sizeof buffer);
      if (got <= 0) {
        break;
      }
      text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
  }

 private:
  int controller_ = -1;
  int terminal_ = -1;
  std::string name_;
};

// A terminal stores nothing: as the result it cannot be synced, and the run
// completes. As the data it ends at the first end of file typed (Ctrl-D at
// the start of a line), whatever is typed after it; and so it does where the
// terminal is also standard output, as at an interactive shell, where the
// status lines are shown on it.
TEST(CommandLine, ATerminalIsAResultAndData) {
  if (kWindowsProgram) {
    GTEST_SKIP() << "needs a POSIX terminal";
  }
  {
    TestFolder folder;
    layOut(folder.path(), kInputs);
    const Terminal terminal;
    ASSERT_TRUE(terminal.ready());
    const ToolRun run = runIn(folder.path(), {"data", "code", terminal.name()});
    EXPECT_EQ(run.out, kAllOpen + kCompleted);
    EXPECT_EQ(run.err, "");
  }
  {
    TestFolder folder;
    layOut(folder.path(), {file("code", kCode)});
    const Terminal terminal;
    ASSERT_TRUE(terminal.ready());
    ASSERT_TRUE(
        terminal.type("typed\n\x04"
                      "and after\n\x04"));
    // A run that reads past the first end of file waits for more typing.
    Setting typed;
    typed.seconds = 5;
    const ToolRun run = runIn(folder.path(), {terminal.name(), "code", "out"}, {}, typed);
    EXPECT_EQ(run.out, kAllOpen + kCompleted);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(readFile(folder.path() / "out"), xorCycle("typed\n", kCode));
  }
  {
    TestFolder folder;
    layOut(folder.path(), {file("code", kCode)});
    const Terminal terminal;
    ASSERT_TRUE(terminal.ready());
    ASSERT_TRUE(terminal.type("typed\n\x04"));
    Setting interactive;
    interactive.wrapper = "sh -c 'exec \"$@\" >" + terminal.name() + "' sh";
    interactive.seconds = 5;
    const ToolRun run = runIn(folder.path(), {terminal.name(), "code", "out"}, {}, interactive);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_NE(terminal.shown().find(kCompleted.substr(0, kCompleted.size() - 1)),
              std::string::npos);
    EXPECT_EQ(readFile(folder.path() / "out"), xorCycle("typed\n", kCode));
  }
}

}  // namespace
}  // namespace padweave::test
