// Black-box tests of the command line: each case lays out files in a fresh
// folder, runs the program there and checks standard output byte for byte,
// the error stream, the exit status and every file left behind.
//
// The program under test is the one built beside these tests unless
// PADWEAVE_BINARY names another; PADWEAVE_COMMAND_PREFIX is put before it
// (for example "wine"), and PADWEAVE_LINE_END=crlf expects CR LF line ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pattern.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::string;
using namespace std::string_literals;
using padweave::test::xorCycle;

std::string environment(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

std::string quoted(const std::string& word) {
  std::string result = "'";
  for (char c : word) {
    result += c == '\'' ? "'\\''"s : std::string(1, c);
  }
  return result + "'";
}

const fs::path kBinary = environment("PADWEAVE_BINARY", PADWEAVE_DEFAULT_BINARY);
const bool kCrLf = environment("PADWEAVE_LINE_END", "lf") == "crlf";

// Under Wine, without a WINEPREFIX of the caller's, the program runs in the
// Wine that tests/wine_scratch.sh made for the cases, with the same settings.
const std::string kWineScratch = PADWEAVE_WINE_SCRATCH;
bool usesWineOfItsOwn(const std::string& prefix) {
  const std::string command = prefix.substr(0, prefix.find(' '));
  const bool wine = command == "wine" ||
                    (command.size() > 5 && command.compare(command.size() - 5, 5, "/wine") == 0);
  return wine && environment("WINEPREFIX", "").empty();
}
// An `env` command that runs Wine quietly with everything it writes (its
// prefix, its server's folder, menu entries) in the subfolders of `folder`.
// Wine reads Unix file names in the locale's character set: UTF-8, so that
// any name opens whatever the caller's locale.
std::string wineSettings(const fs::path& folder) {
  std::string settings = "env WINEDEBUG=-all LC_ALL=C.UTF-8";
  for (const auto& [name, sub] : {std::pair{"WINEPREFIX", "prefix"},
                                  {"TMPDIR", "tmp"},
                                  {"XDG_CONFIG_HOME", "config"},
                                  {"XDG_DATA_HOME", "data"},
                                  {"XDG_CACHE_HOME", "cache"}}) {
    settings += " "s + name + "=" + quoted((folder / sub).string());
  }
  return settings;
}
const std::string kPrefix = [] {
  const std::string prefix = environment("PADWEAVE_COMMAND_PREFIX", "");
  return usesWineOfItsOwn(prefix) ? wineSettings(kWineScratch) + " " + prefix : prefix;
}();
// Where Wine keeps its drives, for the cases that map one.
const std::string kWinePrefix = usesWineOfItsOwn(environment("PADWEAVE_COMMAND_PREFIX", ""))
                                    ? kWineScratch + "/prefix"
                                    : environment("WINEPREFIX", "");

const Bytes kUsage = "Usage: padweave dataFileName codeFileName resultFileName";
const Bytes kDataOk = "SUCCESS of accessing the Data File!\n";
const Bytes kDataFailed = "FAILURE of accessing the Data File!\n";
const Bytes kCodeOk = "SUCCESS of accessing the Codebook!\n";
const Bytes kCodeFailed = "FAILURE of accessing the Codebook!\n";
const Bytes kResultOk = "SUCCESS of opening the Result File!\n";
const Bytes kResultFailed = "FAILURE of opening the Result File!\n";
const Bytes kCompleted = "Conversion is completed!\n";
const Bytes kDataReadFailed = "FAILURE of reading the Data File!\n";
const Bytes kCodeReadFailed = "FAILURE of reading the Codebook!\n";
const Bytes kResultWriteFailed = "FAILURE of writing the Result File!\n";
const Bytes kAllOpen = kDataOk + kCodeOk + kResultOk;

Bytes withPlatformLineEnds(const Bytes& text) {
  if (!kCrLf) {
    return text;
  }
  Bytes converted;
  for (char c : text) {
    if (c == '\n') {
      converted += '\r';
    }
    converted += c;
  }
  return converted;
}

Bytes everyByteValue() {
  Bytes bytes;
  for (int value = 0; value < 256; ++value) {
    bytes += static_cast<char>(value);
  }
  return bytes;
}

Bytes readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The bytes around `at`, in hex, with the one at `at` in brackets.
std::string hexAround(const Bytes& bytes, std::size_t at) {
  constexpr std::size_t kAround = 8;
  std::string text;
  for (std::size_t i = at - std::min(at, kAround); i < std::min(bytes.size(), at + kAround); ++i) {
    char hex[8];
    std::snprintf(hex, sizeof hex, i == at ? "[%02x] " : "%02x ",
                  static_cast<unsigned char>(bytes[i]));
    text += hex;
  }
  return at < bytes.size() ? text : text + "[end]";
}

// Whether a file (or a device) holds what it should; where not, where the
// two first differ and the bytes around it, so that a wrong byte, a shifted
// block and a short result each show for what they are.
testing::AssertionResult bytesEqual(const Bytes& actual, const Bytes& expected) {
  if (actual == expected) {
    return testing::AssertionSuccess();
  }
  const auto differ = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  const auto at = static_cast<std::size_t>(differ.first - actual.begin());
  return testing::AssertionFailure()
         << actual.size() << " bytes where " << expected.size()
         << " were expected, first differing at " << at << ":\n  expected "
         << hexAround(expected, at) << "\n  actual   " << hexAround(actual, at);
}

struct ToolRun {
  Bytes out;
  Bytes err;
  int status;
};

// What a case lays out before the run.
struct Entry {
  enum Kind { File, Directory, HardLink, SymLink, Pipe, Drain, Fifo } kind;
  std::string name;
  // For a pipe, what a writer feeds into it during the run; for a drain, how
  // many bytes its reader takes before it leaves.
  Bytes contentOrTarget;
};
Entry file(std::string name, Bytes content) {
  return {Entry::File, std::move(name), std::move(content)};
}
Entry directory(std::string name) { return {Entry::Directory, std::move(name), {}}; }
Entry hardLink(std::string name, std::string target) {
  return {Entry::HardLink, std::move(name), std::move(target)};
}
Entry symLink(std::string name, std::string target) {
  return {Entry::SymLink, std::move(name), std::move(target)};
}
Entry pipe(std::string name, Bytes content) {
  return {Entry::Pipe, std::move(name), std::move(content)};
}
// A FIFO whose reader takes `count` bytes, keeps them in NAME.head, and leaves.
Entry drain(std::string name, std::size_t count) {
  return {Entry::Drain, std::move(name), std::to_string(count)};
}
// A FIFO with nothing attached, for redirections to use.
Entry fifo(std::string name) { return {Entry::Fifo, std::move(name), {}}; }

void layOut(const fs::path& folder, const std::vector<Entry>& entries) {
  for (const Entry& entry : entries) {
    const fs::path path = folder / entry.name;
    switch (entry.kind) {
      case Entry::File:
        writeFile(path, entry.contentOrTarget);
        break;
      case Entry::Directory:
        fs::create_directory(path);
        break;
      case Entry::HardLink:
        fs::create_hard_link(folder / entry.contentOrTarget, path);
        break;
      case Entry::SymLink:
        fs::create_symlink(entry.contentOrTarget, path);
        break;
      case Entry::Pipe:
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
        writeFile(folder.string() + "." + entry.name + ".feed", entry.contentOrTarget);
        break;
      case Entry::Drain:
      case Entry::Fifo:
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
        break;
    }
  }
}

// A run that hangs is ended after this long, so that a fault that makes the
// program wait for ever fails its case in seconds. The slowest case takes
// about 5 s under valgrind.
constexpr int kRunSeconds = 30;

// How a case runs the program beyond its arguments: shell redirections put
// after the usual ones (so they win), a command put before it, a command
// whose output the program reads on standard input through a pipe (instead
// of /dev/null), and how long it may take. All run in the case's folder.
struct Setting {
  std::string redirect = {};
  std::string wrapper = {};
  std::string input = {};
  int seconds = kRunSeconds;
};

// Runs the program in `folder`, with a writer feeding each of the given pipes
// and a reader draining each drain; its output is captured beside the folder
// so that the folder holds only what the program made. A run that hangs is
// ended, and fails on its status; so do the helpers.
ToolRun runIn(const fs::path& folder, const std::vector<std::string>& args,
              const std::vector<Entry>& entries = {}, const Setting& setting = {},
              const fs::path& binary = kBinary, const std::string& prefix = kPrefix) {
  const std::string out = folder.string() + ".stdout";
  const std::string err = folder.string() + ".stderr";
  std::string command = "cd " + quoted(folder.string()) + " || exit 99; ";
  // Helpers the program never meets give up after a while.
  for (const Entry& entry : entries) {
    if (entry.kind == Entry::Pipe) {
      const std::string feed = folder.string() + "." + entry.name + ".feed";
      command += "timeout " + std::to_string(setting.seconds) + " sh -c " +
                 quoted("cat " + quoted(feed) + " >" + quoted(entry.name)) + " & ";
    } else if (entry.kind == Entry::Drain) {
      command += "timeout " + std::to_string(setting.seconds) + " sh -c " +
                 quoted("head -c " + entry.contentOrTarget + " " + quoted(entry.name) + " >" +
                        quoted(entry.name + ".head")) +
                 " & ";
    }
  }
  if (!setting.input.empty()) {
    command += "{ " + setting.input + "; } | ";
  }
  command += "timeout -k 5 " + std::to_string(setting.seconds) + " " + setting.wrapper + " " +
             prefix + " " + quoted(binary.string());
  for (const std::string& arg : args) {
    command += " " + quoted(arg);
  }
  command += " >" + quoted(out) + " 2>" + quoted(err) +
             (setting.input.empty() ? " </dev/null " : " ") + setting.redirect;
  // The writers and readers are waited for, so that none is left behind.
  command += "; status=$?; wait; exit $status";
  const int raw = std::system(command.c_str());
  return {readFile(out), readFile(err), WIFEXITED(raw) ? WEXITSTATUS(raw) : -1};
}

// A program built for Windows runs under Wine, which has no FIFO shared by
// two arguments, no /dev/stdin, and no POSIX signals or descriptors.
const bool kWindowsProgram = kBinary.extension() == ".exe";

class TestFolder {
 public:
  TestFolder() {
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "." + test->name();
    for (char& c : name) {
      c = c == '/' ? '_' : c;
    }
    path_ = fs::temp_directory_path() / ("padweave-" + std::to_string(getpid())) / name;
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TestFolder() {
    std::error_code ignored;
    fs::remove_all(path_.parent_path(), ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

struct CliCase {
  const char* name;
  std::vector<Entry> before;
  std::vector<std::string> args;
  Bytes out;                           // with "\n" for the platform's line end
  std::map<std::string, Bytes> after;  // files whose bytes are checked afterwards
  Setting setting = {};
  bool posixOnly = false;  // needs a FIFO shared by two arguments, /dev/stdin, a signal
                           // or a descriptor trick
};

std::ostream& operator<<(std::ostream& out, const CliCase& c) { return out << c.name; }

const Bytes kData = "0123456789";
const Bytes kCode = "abc";
// Longer than a pipe holds at once, so its writer and the program take turns.
const Bytes kLongData = [] {
  Bytes bytes(300 * 1000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>(i * 7 + i / 256);
  }
  return bytes;
}();
const std::vector<Entry> kInputs = {file("data", kData), file("code", kCode)};

std::vector<Entry> inputsAnd(std::vector<Entry> more) {
  more.insert(more.begin(), kInputs.begin(), kInputs.end());
  return more;
}

class CommandLine : public testing::TestWithParam<CliCase> {};

void runAndCheck(const CliCase& c) {
  TestFolder folder;
  layOut(folder.path(), c.before);
  std::set<std::string> expectedNames = namesIn(folder.path());
  for (const auto& [name, bytes] : c.after) {
    expectedNames.insert(name);
  }

  const ToolRun run = runIn(folder.path(), c.args, c.before, c.setting);

  EXPECT_EQ(run.out, withPlatformLineEnds(c.out));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(namesIn(folder.path()), expectedNames);
  for (const auto& [name, bytes] : c.after) {
    EXPECT_TRUE(bytesEqual(readFile(folder.path() / name), bytes))
        << "in " << name << ", after the run printed:\n"
        << run.out;
  }
}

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
                {file("data", kLongData), file("code", padweave::test::pattern(3000000, 19))},
                {"data", "/dev/stdin", "out"}, kAllOpen + kCompleted,
                {{"out", xorCycle(kLongData, padweave::test::pattern(3000000, 19))},
                 {"left", std::to_string(3000000 - (1536 << 10) - 1) + "\n"}},
                {"", "sh -c '\"$@\"; wc -c >left' sh", "cat code"}, true}),
    [](const testing::TestParamInfo<CliCase>& param) { return std::string(param.param.name); });
// clang-format on

#if defined(PADWEAVE_FAULT_LIBRARY)
// Where the program's calls to the system can be made to fail: the program
// of this build, run directly (a command prefix would have the library
// preloaded into it too).
const bool kCanInject = !kWindowsProgram && kPrefix.empty();
#else
const bool kCanInject = false;
#define PADWEAVE_FAULT_LIBRARY ""
#endif

// Runs the program with the Nth call of `call` failing with `error`.
Setting failing(const std::string& call, int nth, int error, std::string redirect = {}) {
  std::string wrapper = "env LD_PRELOAD=" + quoted(PADWEAVE_FAULT_LIBRARY) +
                        " PADWEAVE_FAULT=" + call + ":" + std::to_string(nth) + ":" +
                        std::to_string(error);
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's runtime then comes second among the libraries loaded.
  wrapper += " ASAN_OPTIONS=verify_asan_link_order=0";
#endif
  return {std::move(redirect), wrapper};
}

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
// codebook); fopen 3, fstat 6, flock 3, fcntl 4-5 (append mode off),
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
                kDataOk + kCodeOk + kResultFailed, {{"out", "old"}}, failing("fopen", 3, EACCES)},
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
    const Bytes data = padweave::test::pattern(std::size_t{3} << 20, 1);
    const Bytes code = padweave::test::pattern(c.codeLength, 2);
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
  const Bytes data = padweave::test::pattern(std::size_t{5} << 20, 15);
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
  if (std::system("unshare -m true 2>/dev/null") != 0) {
    GTEST_SKIP() << "no mount namespace can be made here (needs root)";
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
  const Bytes data = padweave::test::pattern(std::size_t{5} << 20, 3);
  const Bytes code = padweave::test::pattern(std::size_t{2} << 20, 4);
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

// A loop device over an image in the case's folder, detached at the end;
// none where the system will not make one (not root, no loop devices).
class LoopDevice {
 public:
  explicit LoopDevice(const fs::path& image) {
    const fs::path name = image.string() + ".device";
    const std::string command = "losetup -f --show " + quoted(image.string()) + " >" +
                                quoted(name.string()) + " 2>/dev/null";
    if (std::system(command.c_str()) == 0) {
      path_ = readFile(name);
      path_.erase(path_.find_last_not_of('\n') + 1);
    }
    fs::remove(name);
  }
  ~LoopDevice() {
    if (!path_.empty()) {
      std::system(("losetup -d " + quoted(path())).c_str());
    }
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A block device stores bytes like a file, but has no type the path can
// show. It is known by the device it is, whichever node names it; a loop
// device also by the file behind it, and a device by the file systems it
// holds. Each is refused as the result where it is an input, and left as it
// was; as the result alone it is written from its first byte.
TEST(CommandLine, ABlockDeviceIsKnownByTheDeviceAndTheFileBehindIt) {
  if (kWindowsProgram) {
    GTEST_SKIP() << "needs a Linux loop device";
  }
  TestFolder folder;
  const fs::path image = folder.path() / "image";
  const Bytes imageBytes = padweave::test::pattern(64 << 10, 5);
  layOut(folder.path(), {file("image", imageBytes), file("data", kData), file("code", kCode)});
  const LoopDevice device(image);
  if (device.path().empty()) {
    GTEST_SKIP() << "no loop device can be made here (needs root)";
  }
  const auto deviceHolds = [&] {
    std::ifstream in(device.path(), std::ios::binary);
    Bytes bytes(imageBytes.size(), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
  };
  // A second node for the same device, as mknod makes it.
  struct stat status {};
  ASSERT_EQ(stat(device.path().c_str(), &status), 0);
  ASSERT_EQ(mknod((folder.path() / "node").c_str(), S_IFBLK | 0600, status.st_rdev), 0);

  const std::string dev = device.path();
  const std::vector<std::string> refusedRuns[] = {
      {dev, "code", dev},        {dev, "code", "node"},  {"image", "code", dev},
      {"data", "image", dev},    {dev, "code", "image"}, {"data", dev, "image"},
      {"node", "code", "image"},
  };
  for (const std::vector<std::string>& args : refusedRuns) {
    SCOPED_TRACE(args[0] + " " + args[1] + " " + args[2]);
    const ToolRun run = runIn(folder.path(), args);
    EXPECT_EQ(run.out, kDataOk + kCodeOk + kResultFailed);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(bytesEqual(readFile(image), imageBytes));
    EXPECT_TRUE(bytesEqual(deviceHolds(), imageBytes));
  }

  // A loop device whose file cannot be asked for might be any input's.
  if (kCanInject) {
    const ToolRun unasked =
        runIn(folder.path(), {"data", "code", dev}, {}, failing("ioctl", 1, EIO));
    EXPECT_EQ(unasked.out, kDataOk + kCodeOk + kResultFailed);
    EXPECT_TRUE(bytesEqual(deviceHolds(), imageBytes));
  }

  const ToolRun asResult = runIn(folder.path(), {"data", "code", dev});
  EXPECT_EQ(asResult.out, kAllOpen + kCompleted);
  EXPECT_EQ(asResult.err, "");
  EXPECT_TRUE(bytesEqual(deviceHolds(), xorCycle(kData, kCode) + imageBytes.substr(kData.size())));

  // A loop device with no file behind it holds nothing, and reads as empty.
  const LoopDevice unbound(folder.path() / "image");
  const std::string unboundPath = unbound.path();
  ASSERT_FALSE(unboundPath.empty());
  ASSERT_EQ(std::system(("losetup -d " + quoted(unboundPath)).c_str()), 0);
  const ToolRun fromUnbound = runIn(folder.path(), {unboundPath, "code", "out"});
  EXPECT_EQ(fromUnbound.out, kAllOpen + kCompleted);
  EXPECT_EQ(readFile(folder.path() / "out"), "");
}

// A device that holds a file system holds every file on it, and every loop
// device over such a file: given as the result, it would be written over
// while that input is read. The file system is mounted read-only, in a mount
// namespace of the run's own, so that nothing but the program can change the
// device.
TEST(CommandLine, ADeviceThatHoldsAnInputsFileSystemIsRefused) {
  if (kWindowsProgram) {
    GTEST_SKIP() << "needs a Linux loop device";
  }
  TestFolder folder;
  const fs::path image = folder.path() / "image";
  fs::create_directory(folder.path() / "mnt");
  const std::string makeFileSystem = "truncate -s 8M " + quoted(image.string()) +
                                     " && mkfs.ext4 -q -d " + quoted(folder.path() / "mnt") + " " +
                                     quoted(image.string()) + " >/dev/null 2>&1";
  writeFile(folder.path() / "mnt" / "data", kData);
  writeFile(folder.path() / "mnt" / "inner", padweave::test::pattern(64 << 10, 20));
  if (std::system(makeFileSystem.c_str()) != 0) {
    GTEST_SKIP() << "no mkfs.ext4 here";
  }
  fs::remove(folder.path() / "mnt" / "data");
  fs::remove(folder.path() / "mnt" / "inner");
  writeFile(folder.path() / "code", kCode);
  const LoopDevice device(image);
  if (device.path().empty() || std::system("unshare -m true 2>/dev/null") != 0) {
    GTEST_SKIP() << "no loop device or mount namespace can be made here (needs root)";
  }
  const Bytes before = readFile(image);
  struct Case {
    const char* data;
    std::string around;  // after mounting, before the run
    std::string after;   // after the run
  };
  const Case cases[] = {
      {"mnt/data", ":", ":"},
      // A loop device over a file on the file system, as the data.
      {"inner", "inner=$(losetup -f --show -r mnt/inner) && ln -s \"$inner\" inner",
       "rm inner; losetup -d \"$inner\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    const ToolRun run = runIn(folder.path(), {c.data, "code", device.path()}, {},
                              {"", "unshare -m sh -c 'mount -o ro \"$1\" mnt && shift && " +
                                       c.around + " || exit 99; \"$@\"; status=$?; " + c.after +
                                       "; exit $status' sh " + quoted(device.path())});

    EXPECT_EQ(run.out, kDataOk + kCodeOk + kResultFailed);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(bytesEqual(readFile(image), before));
  }
}

// A master boot record with two partitions of 2 MiB, at 1 MiB and 3 MiB.
Bytes twoPartitionsOn(Bytes image) {
  const Bytes entries =
      "\0\0\0\0\x83\0\0\0\0\x08\0\0\0\x10\0\0"s  // from sector 2048, 4096 sectors
      "\0\0\0\0\x83\0\0\0\0\x18\0\0\0\x10\0\0"s  // from sector 6144, 4096 sectors
      + Bytes(32, '\0');                         // no third or fourth
  image.replace(446, entries.size(), entries);
  image.replace(510, 2, "\x55\xaa");
  return image;
}

// Files kept on other files and devices, however deep: a partition and its
// disk, an image and the files in the file system it holds, loop devices
// over loop devices, btrfs and its device. Each arrangement is made in the
// case's folder with links to its devices, used by runs that must be
// refused (leaving the data as it was) and runs that must convert, and
// taken apart again whatever happens. File systems are mounted where every
// process sees them and unmounted at the end.
TEST(CommandLine, WhatAFileIsKeptOnIsFollowedDownToItsDevices) {
  if (kWindowsProgram) {
    GTEST_SKIP() << "needs Linux loop devices and file systems";
  }
  constexpr int kCannotBeMade = 77;
  struct Arrangement {
    const char* name;
    std::vector<Entry> before;
    std::string make;               // shell, in the folder; exits 77 where it cannot be made here
    std::string unmake;             // shell, in the folder, always run afterwards
    std::vector<std::string> kept;  // what a refused run must leave as it was
    std::vector<std::vector<std::string>> refused;
    std::vector<std::vector<std::string>> converted;
    // qemu-user does not pass btrfs's query on to the system: there a file
    // on btrfs cannot be followed, and is refused.
    bool nativeOnly = false;
  };
  const std::string makeFileSystems =
      "mkdir -p outer inner && echo deep >inner/deep && truncate -s 4M outer/inner.img && "
      "mkfs.ext4 -q -d inner outer/inner.img && head -c 100000 /dev/urandom >outer/secret && "
      "truncate -s 16M fs.img && mkfs.ext4 -q -d outer fs.img && rm -r outer inner || exit 77; ";
  const Arrangement arrangements[] = {
      {"two partitions on a loop device, the second with ext4 (read-only)",
       {file("disk.img", twoPartitionsOn(padweave::test::pattern(8 << 20, 21))), directory("mnt")},
       "disk=$(losetup -fP --show disk.img) || exit 77; echo \"$disk\" >disk.name; "
       "partx -a \"$disk\" 2>/dev/null; [ -b \"${disk}p2\" ] || exit 77; "
       "ln -s \"$disk\" disk && ln -s \"${disk}p1\" p1 && ln -s \"${disk}p2\" p2 && "
       "mkfs.ext4 -q p2 && mount p2 mnt && head -c 100000 /dev/urandom >mnt/secret && umount mnt "
       "&& "
       "mount -o ro p2 mnt || exit 77",
       "umount mnt; partx -d \"$(cat disk.name)\"; losetup -d \"$(cat disk.name)\"",
       {"mnt/secret"},
       {{"p1", "code", "disk"},
        {"disk", "code", "p1"},
        {"disk.img", "code", "p1"},
        {"p1", "code", "disk.img"},
        {"mnt/secret", "code", "disk"},
        {"mnt/secret", "code", "disk.img"}},
       {{"p2", "code", "p1"}, {"mnt/secret", "code", "p1"}}},
      // NTFS through FUSE on a block device (fuseblk).
      {"ntfs-3g on a loop device",
       {directory("mnt")},
       "truncate -s 16M ntfs.img && mkntfs -q -F -f ntfs.img >/dev/null 2>&1 || exit 77; "
       "device=$(losetup -f --show ntfs.img) || exit 77; echo \"$device\" >device.name; "
       "ntfs-3g \"$device\" mnt || exit 77; head -c 100000 /dev/urandom >mnt/secret && "
       "ln -s \"$device\" device",
       "umount mnt; losetup -d \"$(cat device.name)\"",
       {"mnt/secret"},
       {{"mnt/secret", "code", "device"}, {"mnt/secret", "code", "ntfs.img"}},
       {{"mnt/secret", "code", "mnt/out"}}},
      // A file of an overlay's lower layer, written through the overlay, is
      // copied up into the upper layer first: another file.
      {"an overlay over a folder",
       {directory("lower"), directory("upper"), directory("work"), directory("merged"),
        file("lower/secret", kLongData)},
       "mount -t overlay overlay -o lowerdir=lower,upperdir=upper,workdir=work merged || exit 77",
       "umount merged",
       {},
       {},
       {{"lower/secret", "code", "merged/secret"}}},
      {"an image holding a file system that holds another",
       {directory("mnt"), directory("mnt2")},
       makeFileSystems +
           "outer=$(losetup -f --show fs.img) || exit 77; echo \"$outer\" >outer.name; "
           "mount \"$outer\" mnt || exit 77; inner=$(losetup -f --show mnt/inner.img) || exit 77; "
           "echo \"$inner\" >inner.name; mount \"$inner\" mnt2 || exit 77; "
           "stacked=$(losetup -f --show \"$outer\") || exit 77; echo \"$stacked\" >stacked.name; "
           "ln -s \"$outer\" outer && ln -s \"$inner\" inner && ln -s \"$stacked\" stacked",
       "losetup -d \"$(cat stacked.name)\"; umount mnt2; losetup -d \"$(cat inner.name)\"; "
       "umount mnt; losetup -d \"$(cat outer.name)\"",
       // The file systems are mounted for writing, and write their journals
       // into the images meanwhile: the files in them are what must stay.
       {"mnt/secret", "mnt2/deep"},
       {{"mnt/secret", "code", "fs.img"},
        {"fs.img", "code", "mnt/out"},
        {"mnt2/deep", "code", "outer"},
        {"mnt2/deep", "code", "mnt/inner.img"},
        {"mnt2/deep", "code", "fs.img"},
        {"outer", "code", "stacked"},
        {"stacked", "code", "outer"},
        {"fs.img", "code", "stacked"},
        {"mnt/secret", "code", "stacked"},
        // A mounted device is in use, whatever the inputs.
        {"code", "code", "outer"}},
       {{"mnt/secret", "code", "mnt/out"}, {"mnt2/deep", "code", "mnt/deep"}}},
      {"btrfs on a loop device",
       {directory("mnt"), directory("sub")},
       "truncate -s 64M btrfs.img && mkfs.btrfs -q --mixed btrfs.img >/dev/null 2>&1 || exit 77; "
       "device=$(losetup -f --show btrfs.img) || exit 77; echo \"$device\" >device.name; "
       "mount \"$device\" mnt || exit 77; btrfs -q subvolume create mnt/volume >/dev/null && "
       "head -c 100000 /dev/urandom >mnt/volume/secret && "
       "cp --reflink=always mnt/volume/secret mnt/volume/copy && "
       "btrfs -q subvolume snapshot mnt/volume mnt/snapshot >/dev/null && "
       "mount -o subvol=volume \"$device\" sub || exit 77; ln -s \"$device\" device",
       "umount sub; umount mnt; losetup -d \"$(cat device.name)\"",
       {"mnt/volume/secret"},
       {{"mnt/volume/secret", "code", "device"},
        {"mnt/volume/secret", "code", "btrfs.img"},
        {"mnt/volume/secret", "code", "sub/secret"},
        {"code", "code", "device"}},
       {{"mnt/volume/secret", "code", "mnt/volume/copy"},
        {"mnt/volume/secret", "code", "mnt/snapshot/secret"},
        {"mnt/volume/secret", "code", "mnt/out"}},
       true},
  };
  std::string notMade;
  int made = 0;
  for (const Arrangement& a : arrangements) {
    SCOPED_TRACE(a.name);
    if (a.nativeOnly && !kPrefix.empty()) {
      notMade +=
          std::string(notMade.empty() ? "" : "; ") + a.name + " (not under a command prefix)";
      continue;
    }
    TestFolder folder;
    std::vector<Entry> before = a.before;
    before.push_back(file("code", kCode));
    layOut(folder.path(), before);
    const std::string in = "cd " + quoted(folder.path().string()) + " && ";
    struct Unmade {
      std::string command;
      ~Unmade() { std::system(command.c_str()); }
    } unmade{in + "{ " + a.unmake + "; } >/dev/null 2>&1"};
    const int status = std::system((in + "{ " + a.make + "; } >/dev/null 2>&1").c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) == kCannotBeMade) {
      notMade += std::string(notMade.empty() ? "" : "; ") + a.name +
                 " (needs root, losetup, partx, mkfs.ext4, mkfs.btrfs, ntfs-3g)";
      continue;
    }
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ++made;

    std::vector<Bytes> keptBytes;
    for (const std::string& name : a.kept) {
      keptBytes.push_back(readFile(folder.path() / name));
    }
    for (const std::vector<std::string>& args : a.refused) {
      SCOPED_TRACE(args[0] + " " + args[1] + " " + args[2]);
      const ToolRun run = runIn(folder.path(), args);
      EXPECT_EQ(run.out, kDataOk + kCodeOk + kResultFailed);
      EXPECT_EQ(run.err, "");
      for (std::size_t i = 0; i < a.kept.size(); ++i) {
        EXPECT_TRUE(bytesEqual(readFile(folder.path() / a.kept[i]), keptBytes[i])) << a.kept[i];
      }
    }
    for (const std::vector<std::string>& args : a.converted) {
      SCOPED_TRACE(args[0] + " " + args[1] + " " + args[2]);
      const Bytes data = readFile(folder.path() / args[0]);
      const ToolRun run = runIn(folder.path(), args);
      EXPECT_EQ(run.out, kAllOpen + kCompleted);
      EXPECT_EQ(run.err, "");
      EXPECT_TRUE(bytesEqual(readFile(folder.path() / args[2]).substr(0, data.size()),
                             xorCycle(data, kCode)));
    }
  }
  if (made == 0) {
    GTEST_SKIP() << "none made here: " << notMade;
  }
  if (!notMade.empty()) {
    std::cout << "not made here: " << notMade << "\n";
  }
}

// Console memory stores bytes: as the data and the result it is one device,
// and refused; /dev/null stores nothing, and is any file.
TEST(CommandLine, ACharacterDeviceThatStoresBytesIsKnownByTheDevice) {
  if (kWindowsProgram) {
    GTEST_SKIP() << "needs Linux character devices";
  }
  if (access("/dev/vcs1", R_OK | W_OK) != 0) {
    GTEST_SKIP() << "no console memory /dev/vcs1 to use here (needs root and a virtual console)";
  }
  // The console's bytes are not compared: the kernel may print to it
  // meanwhile. A result refused is never written.
  TestFolder folder;
  layOut(folder.path(), {file("code", kCode)});

  const ToolRun run = runIn(folder.path(), {"/dev/vcs1", "code", "/dev/vcs1"});

  EXPECT_EQ(run.out, kDataOk + kCodeOk + kResultFailed);
  EXPECT_EQ(run.err, "");
}

// A result on storage that takes more than it can hold, as a thin-provisioned
// device does: a loop device of 64 MiB over a file on a 4 MiB tmpfs. Every
// write succeeds into memory, and the write-back of all but the first 4 MiB
// fails after them. The run says so, rather than that the result is stored:
// whether the result is the device itself or a file on ext4 over it. Set up
// in a mount namespace of the run's own; the loop device is detached after.
TEST(CommandLine, AResultOnADeviceWhoseWriteBackFailsIsNotCompleted) {
  if (kWindowsProgram) {
    GTEST_SKIP() << "needs Linux mounts and loop devices around the program";
  }
  if (std::system("unshare -m true 2>/dev/null") != 0) {
    GTEST_SKIP() << "no mount namespace can be made here (needs root)";
  }
  constexpr int kNoThinDevice = 77;
  struct Case {
    const char* name;
    std::string onDevice;  // what is made on the device before the run
    const char* result;
  };
  const Case cases[] = {
      {"the device", "ln -s \"$device\" device", "device"},
      {"a file on ext4 over it",
       "mkfs.ext4 -q -E lazy_itable_init=1,lazy_journal_init=1,nodiscard \"$device\" && "
       "mount \"$device\" mnt",
       "mnt/out"},
  };
  const Bytes data = padweave::test::pattern(std::size_t{10} << 20, 16);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFolder folder;
    layOut(folder.path(),
           {file("data", data), file("code", kCode), directory("thin"), directory("mnt")});
    const std::string thin =
        "unshare -m sh -c 'mount -t tmpfs -o size=4m none thin && truncate -s 64M thin/image && "
        "device=$(losetup -f --show thin/image) || exit " +
        std::to_string(kNoThinDevice) + "; " + c.onDevice + " || { losetup -d \"$device\"; exit " +
        std::to_string(kNoThinDevice) +
        "; }; \"$@\"; status=$?; umount mnt 2>/dev/null; rm -f device; "
        "losetup -d \"$device\"; exit $status' sh";

    const ToolRun run = runIn(folder.path(), {"data", "code", c.result}, {}, {"", thin});
    if (run.status == kNoThinDevice) {
      GTEST_SKIP() << "no loop device or ext4 can be made here";
    }

    EXPECT_EQ(run.out, kAllOpen + kResultWriteFailed);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(bytesEqual(readFile(folder.path() / "data"), data));
  }
}

// Two runs at once, each writing the other's input (`A code B` and
// `B code A`): the one that comes second finds the file held, and is refused
// before it empties anything, whichever of its files meets the other run.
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
  const Bytes a = padweave::test::pattern(100000, 17);
  const Bytes b = padweave::test::pattern(100000, 18);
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

 private:
  int controller_ = -1;
  int terminal_ = -1;
  std::string name_;
};

// A terminal stores nothing: as the result it cannot be synced, and the run
// completes. As the data it ends at the first end of file typed (Ctrl-D at
// the start of a line), whatever is typed after it.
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
}

// File systems mounted for a case in its folder, unmounted in the reverse
// order at its end. Mounted where every process sees them, since Wine's
// server opens files for the Windows program too.
class Mounts {
 public:
  explicit Mounts(fs::path folder) : folder_(std::move(folder)) {}
  ~Mounts() {
    for (auto point = points_.rbegin(); point != points_.rend(); ++point) {
      std::system(("umount " + quoted(point->string())).c_str());
    }
  }
  Mounts(const Mounts&) = delete;
  Mounts& operator=(const Mounts&) = delete;
  // Mounts at `point` in the folder; false where it cannot.
  bool mount(const std::string& options, const std::string& point) {
    const fs::path path = folder_ / point;
    fs::create_directories(path);
    if (std::system(("mount " + options + " " + quoted(path.string()) + " 2>/dev/null").c_str()) !=
        0) {
      return false;
    }
    points_.push_back(path);
    return true;
  }

 private:
  fs::path folder_;
  std::vector<fs::path> points_;
};

// Two files whose 64-bit indexes differ only above the low 32 bits are two
// files: an overlay with xino=on numbers a lower layer's files with the top
// bit set, beside the upper layer's own numbers. A lower file and an upper
// one with the same number there convert into each other.
TEST(CommandLine, IndexesThatDifferOnlyInTheirHighBitsAreTwoFiles) {
  TestFolder folder;
  Mounts mounts(folder.path());
  if (!mounts.mount("-t tmpfs none", "lower") || !mounts.mount("-t tmpfs none", "upper")) {
    GTEST_SKIP() << "cannot mount here (needs root)";
  }
  // Enough lower files that one has the number the result gets above.
  for (int i = 0; i < 64; ++i) {
    writeFile(folder.path() / "lower" / ("data" + std::to_string(i)), kData);
  }
  fs::create_directories(folder.path() / "upper" / "files");
  fs::create_directories(folder.path() / "upper" / "work");
  writeFile(folder.path() / "code", kCode);
  const std::string layers = "lowerdir=" + (folder.path() / "lower").string() +
                             ",upperdir=" + (folder.path() / "upper" / "files").string() +
                             ",workdir=" + (folder.path() / "upper" / "work").string();
  if (!mounts.mount("-t overlay overlay -o " + quoted(layers + ",xino=on"), "merged")) {
    GTEST_SKIP() << "no overlay with xino here";
  }
  writeFile(folder.path() / "merged" / "out", "");
  struct stat result {};
  ASSERT_EQ(stat((folder.path() / "merged" / "out").c_str(), &result), 0);
  std::string data;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder.path() / "merged")) {
    struct stat status {};
    ASSERT_EQ(stat(entry.path().c_str(), &status), 0);
    if (status.st_ino != result.st_ino &&
        (status.st_ino & 0xffffffffU) == (result.st_ino & 0xffffffffU)) {
      data = "merged/" + entry.path().filename().string();
    }
  }
  if (data.empty()) {
    GTEST_SKIP() << "no two files here whose numbers differ only in their high bits";
  }

  const ToolRun run = runIn(folder.path(), {data, "code", "merged/out"});

  EXPECT_EQ(run.out, withPlatformLineEnds(kAllOpen + kCompleted));
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(bytesEqual(readFile(folder.path() / "merged" / "out"), xorCycle(kData, kCode)));
}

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
  const Bytes imageBytes = padweave::test::pattern(64 << 10, 6);
  layOut(folder.path(), {directory("drive"), file("drive/image", imageBytes),
                         file("drive/data", kData), file("drive/code", kCode)});
  const LoopDevice device(folder.path() / "drive" / "image");
  if (device.path().empty()) {
    GTEST_SKIP() << "no loop device can be made here (needs root)";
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
  const Bytes data = padweave::test::pattern(std::size_t{3} << 20, 7);
  const Bytes code = padweave::test::pattern(100, 8);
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

}  // namespace
