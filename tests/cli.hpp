// What the command-line tests share: a runner that lays out files in a fresh
// folder, runs the program there and captures standard output, the error
// stream and the exit status; the program's fixed texts; and helpers for
// devices and mounts. Each concern's cases are in a file of their own.
//
// The program under test is the one built beside these tests unless
// PADWEAVE_BINARY names another; PADWEAVE_COMMAND_PREFIX is put before it
// (for example "wine"), and PADWEAVE_LINE_END=crlf expects CR LF line ends.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "pattern.hpp"

namespace padweave::test {

namespace fs = std::filesystem;
using Bytes = std::string;
using namespace std::string_literals;

inline std::string environment(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

inline std::string quoted(const std::string& word) {
  std::string result = "'";
  for (char c : word) {
    result += c == '\'' ? "'\\''"s : std::string(1, c);
  }
  return result + "'";
}

inline const fs::path kBinary = environment("PADWEAVE_BINARY", PADWEAVE_DEFAULT_BINARY);
// The library that makes the program's calls to the system fail, where this
// build has one.
#if defined(PADWEAVE_FAULT_LIBRARY)
inline const std::string kFaultLibrary = PADWEAVE_FAULT_LIBRARY;
#else
inline const std::string kFaultLibrary;
#endif
inline const bool kCrLf = environment("PADWEAVE_LINE_END", "lf") == "crlf";

// Under Wine, without a WINEPREFIX of the caller's, the program runs in the
// Wine that tests/wine_scratch.sh made for the cases, with the same settings.
inline const std::string kWineScratch = PADWEAVE_WINE_SCRATCH;
inline bool usesWineOfItsOwn(const std::string& prefix) {
  const std::string command = prefix.substr(0, prefix.find(' '));
  const bool wine = command == "wine" ||
                    (command.size() > 5 && command.compare(command.size() - 5, 5, "/wine") == 0);
  return wine && environment("WINEPREFIX", "").empty();
}
// An `env` command that runs Wine quietly with everything it writes (its
// prefix, its server's folder, menu entries) in the subfolders of `folder`.
// Wine reads Unix file names in the locale's character set: UTF-8, so that
// any name opens whatever the caller's locale.
inline std::string wineSettings(const fs::path& folder) {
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
inline const std::string kPrefix = [] {
  const std::string prefix = environment("PADWEAVE_COMMAND_PREFIX", "");
  return usesWineOfItsOwn(prefix) ? wineSettings(kWineScratch) + " " + prefix : prefix;
}();
// Where Wine keeps its drives, for the cases that map one.
inline const std::string kWinePrefix = usesWineOfItsOwn(environment("PADWEAVE_COMMAND_PREFIX", ""))
                                           ? kWineScratch + "/prefix"
                                           : environment("WINEPREFIX", "");

inline const Bytes kUsage = "Usage: padweave dataFileName codeFileName resultFileName";
inline const Bytes kDataOk = "SUCCESS of accessing the Data File!\n";
inline const Bytes kDataFailed = "FAILURE of accessing the Data File!\n";
inline const Bytes kCodeOk = "SUCCESS of accessing the Codebook!\n";
inline const Bytes kCodeFailed = "FAILURE of accessing the Codebook!\n";
inline const Bytes kResultOk = "SUCCESS of opening the Result File!\n";
inline const Bytes kResultFailed = "FAILURE of opening the Result File!\n";
inline const Bytes kCompleted = "Conversion is completed!\n";
inline const Bytes kDataReadFailed = "FAILURE of reading the Data File!\n";
inline const Bytes kCodeReadFailed = "FAILURE of reading the Codebook!\n";
inline const Bytes kResultWriteFailed = "FAILURE of writing the Result File!\n";
inline const Bytes kAllOpen = kDataOk + kCodeOk + kResultOk;

inline Bytes withPlatformLineEnds(const Bytes& text) {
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

inline Bytes everyByteValue() {
  Bytes bytes;
  for (int value = 0; value < 256; ++value) {
    bytes += static_cast<char>(value);
  }
  return bytes;
}

inline Bytes readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeFile(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The bytes around `at`, in hex, with the one at `at` in brackets.
inline std::string hexAround(const Bytes& bytes, std::size_t at) {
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
inline testing::AssertionResult bytesEqual(const Bytes& actual, const Bytes& expected) {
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
inline Entry file(std::string name, Bytes content) {
  return {Entry::File, std::move(name), std::move(content)};
}
inline Entry directory(std::string name) { return {Entry::Directory, std::move(name), {}}; }
inline Entry hardLink(std::string name, std::string target) {
  return {Entry::HardLink, std::move(name), std::move(target)};
}
inline Entry symLink(std::string name, std::string target) {
  return {Entry::SymLink, std::move(name), std::move(target)};
}
inline Entry pipe(std::string name, Bytes content) {
  return {Entry::Pipe, std::move(name), std::move(content)};
}
// A FIFO whose reader takes `count` bytes, keeps them in NAME.head, and leaves.
inline Entry drain(std::string name, std::size_t count) {
  return {Entry::Drain, std::move(name), std::to_string(count)};
}
// A FIFO with nothing attached, for redirections to use.
inline Entry fifo(std::string name) { return {Entry::Fifo, std::move(name), {}}; }

inline void layOut(const fs::path& folder, const std::vector<Entry>& entries) {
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
inline constexpr int kRunSeconds = 30;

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
// A file of this build (the program, the fault library) where user nobody
// can run it: where it is, if nobody can reach it there; otherwise a copy in
// a folder open to all under /tmp, made once and removed when the tests
// end. A build folder in /root, or in any folder made by mktemp -d, is
// closed to others.
inline fs::path reachableByNobody(const fs::path& built) {
  struct Copies {
    fs::path folder = fs::path("/tmp") / ("padweave-for-others-" + std::to_string(getpid()));
    std::map<fs::path, fs::path> made;
    ~Copies() {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  };
  static Copies copies;
  if (built.empty() ||
      std::system(("setpriv --reuid=nobody --regid=nogroup --clear-groups test -r " +
                   quoted(built.string()) + " 2>/dev/null")
                      .c_str()) == 0) {
    return built;
  }
  auto& copy = copies.made[built];
  if (copy.empty()) {
    fs::create_directories(copies.folder);
    fs::permissions(copies.folder, fs::perms(0755));
    copy = copies.folder / (std::to_string(copies.made.size()) + "-" + built.filename().string());
    fs::copy_file(built, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms(0755));
  }
  return copy;
}

inline ToolRun runIn(const fs::path& folder, const std::vector<std::string>& args,
                     const std::vector<Entry>& entries = {}, const Setting& setting = {},
                     const fs::path& given = kBinary, const std::string& prefix = kPrefix) {
  // A run as nobody runs this build's files where nobody can reach them.
  const bool asNobody =
      (setting.wrapper + " " + prefix).find("--reuid=nobody") != std::string::npos;
  const fs::path binary = asNobody ? reachableByNobody(given) : given;
  std::string wrapper = setting.wrapper;
  if (const std::size_t at = wrapper.find(quoted(kFaultLibrary));
      asNobody && !kFaultLibrary.empty() && at != std::string::npos) {
    wrapper.replace(at, quoted(kFaultLibrary).size(),
                    quoted(reachableByNobody(kFaultLibrary).string()));
  }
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
  command += "timeout -k 5 " + std::to_string(setting.seconds) + " " + wrapper + " " + prefix +
             " " + quoted(binary.string());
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
inline const bool kWindowsProgram = kBinary.extension() == ".exe";

// Takes apart whatever a case left mounted or attached in its folder, so
// that the folder can go: tests/take_apart.sh.
inline const std::string kTakeApart = PADWEAVE_TAKE_APART;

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
    // Open to the runs as another user whatever the umask.
    fs::permissions(path_.parent_path(), fs::perms(0755));
    fs::permissions(path_, fs::perms(0755));
  }
  ~TestFolder() {
    if (geteuid() == 0) {
      std::system(
          ("sh " + quoted(kTakeApart) + " " + quoted(path_.parent_path().string())).c_str());
    }
    std::error_code ignored;
    fs::remove_all(path_.parent_path(), ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline std::set<std::string> namesIn(const fs::path& folder) {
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

inline std::ostream& operator<<(std::ostream& out, const CliCase& c) { return out << c.name; }

inline const Bytes kData = "0123456789";
inline const Bytes kCode = "abc";
// Longer than a pipe holds at once, so its writer and the program take turns.
inline const Bytes kLongData = [] {
  Bytes bytes(300 * 1000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>(i * 7 + i / 256);
  }
  return bytes;
}();
inline const std::vector<Entry> kInputs = {file("data", kData), file("code", kCode)};

inline std::vector<Entry> inputsAnd(std::vector<Entry> more) {
  more.insert(more.begin(), kInputs.begin(), kInputs.end());
  return more;
}

inline void runAndCheck(const CliCase& c) {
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

// Where the program's calls to the system can be made to fail: the program
// of this build, run directly (a command prefix would have the library
// preloaded into it too).
inline const bool kCanInject = !kFaultLibrary.empty() && !kWindowsProgram && kPrefix.empty();

// Runs the program with the Nth call of `call` failing with `error`; for
// open, where `path` is given, the Nth open of a path that contains it.
inline Setting failing(const std::string& call, int nth, int error, std::string redirect = {},
                       const std::string& path = {}) {
  std::string wrapper = "env LD_PRELOAD=" + quoted(kFaultLibrary) + " PADWEAVE_FAULT=" +
                        quoted(call + ":" + std::to_string(nth) + ":" + std::to_string(error) +
                               (path.empty() ? "" : ":" + path));
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's runtime then comes second among the libraries loaded.
  wrapper += " ASAN_OPTIONS=verify_asan_link_order=0";
#endif
  return {std::move(redirect), wrapper};
}

inline Setting failingToOpen(const std::string& path, int nth, int error) {
  return failing("open", nth, error, {}, path);
}

// The requests of the questions the program asks devices and file systems,
// in hexadecimal as failingToAsk takes them.
inline const std::string kAskLoopDevice = "4c05";        // LOOP_GET_STATUS64
inline const std::string kAskBtrfsDevices = "8400941f";  // BTRFS_IOC_FS_INFO

// Runs the program with the Nth ioctl of `request` failing with `error`.
inline Setting failingToAsk(const std::string& request, int nth, int error) {
  return failing("ioctl", nth, error, {}, request);
}

// A loop device over an image in the case's folder, detached at the end;
// none where the system will not make one (not root, no loop devices).
class LoopDevice {
 public:
  // `options` are losetup's: -P for the partitions of a table in the image.
  explicit LoopDevice(const fs::path& image, const std::string& options = "") : image_(image) {
    const fs::path name = image.string() + ".device";
    const fs::path error = image.string() + ".error";
    const std::string command = "losetup -f --show " + options + " " + quoted(image.string()) +
                                " >" + quoted(name.string()) + " 2>" + quoted(error.string());
    if (std::system(command.c_str()) == 0) {
      path_ = readFile(name);
      path_.erase(path_.find_last_not_of('\n') + 1);
    } else {
      why_ = readFile(error);
      why_.erase(why_.find_last_not_of('\n') + 1);
      if (why_.empty()) {
        why_ = "losetup fails";
      }
      if (geteuid() != 0) {
        why_ += " (needs root)";
      }
    }
    fs::remove(name);
    fs::remove(error);
  }
  ~LoopDevice() { detach(); }
  // Detaches the device, where it is still over this image: another user
  // of loop devices may have taken its name since it was let go.
  void detach() {
    if (!path_.empty()) {
      std::system(("losetup -l -n -O NAME -j " + quoted(image_.string()) + " | grep -qx " +
                   padweave::test::quoted(path_) + " && losetup -d " +
                   padweave::test::quoted(path_))
                      .c_str());
    }
    path_.clear();
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  const std::string& path() const { return path_; }
  // Why there is none, in losetup's words; empty where there is one.
  const std::string& why() const { return why_; }

 private:
  fs::path image_;
  std::string path_;
  std::string why_;
};

// File systems mounted for a case in its folder, unmounted in the reverse
// order at its end. Mounted where every process sees them, since Wine's
// server opens files for the Windows program too.
// Unmounts `point`, again a few times where it is busy for a moment (udev
// probing a new file system), and lazily as the last resort.
inline void unmount(const fs::path& point) {
  const std::string at = quoted(point.string());
  std::system(("for i in 1 2 3 4 5 6 7 8 9 10; do umount " + at +
               " 2>/dev/null && exit 0; sleep 0.1; done; umount -l " + at)
                  .c_str());
}

class Mounts {
 public:
  explicit Mounts(fs::path folder) : folder_(std::move(folder)) {}
  ~Mounts() {
    for (auto point = points_.rbegin(); point != points_.rend(); ++point) {
      unmount(*point);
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

// A make command that exits with this could not make what it makes here.
inline constexpr int kCannotBeMade = 77;

// An image with ext4 holding a secret, on a loop device, mounted at mnt; its
// node linked as `device`. Exits 77 where it cannot be made.
inline const std::string ext4OnALoopDevice =
    "mkdir -p inside && head -c 100000 /dev/urandom >inside/secret && truncate -s 8M fs.img && "
    "mkfs.ext4 -q -d inside fs.img && rm -r inside || exit 77; "
    "device=$(losetup -f --show fs.img) || exit 77; echo \"$device\" >device.name; "
    "ln -s \"$device\" device && mount \"$device\" mnt || exit 77";
inline const std::string unmountAndDetach = "umount mnt; losetup -d \"$(cat device.name)\"";

// A command that runs the rest in a mount namespace of its own, where each of
// `folders` (separated by spaces) is an empty folder.
inline std::string hiding(const std::string& folders) {
  return "unshare -m --propagation private sh -c 'for f in " + folders +
         "; do mount -t tmpfs none $f || exit 99; done; exec \"$@\"' sh";
}
// A program built with the sanitizers (PADWEAVE_SANITIZED, set by the asan
// test preset) reads its options and, at exit, its threads from /proc, and
// stops with an error where /proc is hidden.
inline const bool kSanitized = !environment("PADWEAVE_SANITIZED", "").empty();

// A command that runs the rest as an ordinary user.
inline const std::string kAsNobody = "setpriv --reuid=nobody --regid=nogroup --clear-groups";

// Why this process cannot make a mount namespace of its own whose mounts
// stay in it (private propagation), as every case that mounts needs: in
// unshare's own words (in a chroot whose root is no mount point, it cannot
// change the root's propagation), with "needs root" only where the run is
// not root. Empty where it can.
inline const std::string& whyNoMountNamespace() {
  static const std::string why = [] {
    std::string words;
    if (FILE* probe = popen("unshare -m --propagation private true 2>&1", "r")) {
      std::array<char, 256> chunk{};
      while (std::fgets(chunk.data(), static_cast<int>(chunk.size()), probe) != nullptr) {
        words += chunk.data();
      }
      if (pclose(probe) == 0) {
        return std::string();
      }
    }
    words.erase(words.find_last_not_of('\n') + 1);
    if (words.empty()) {
      words = "unshare -m --propagation private fails";
    }
    return geteuid() == 0 ? words : words + " (needs root)";
  }();
  return why;
}

// Whether this process may make mount namespaces and mount in them.
inline bool canHide() { return whyNoMountNamespace().empty(); }

// What a case makes in its folder with shell commands (loop devices,
// mounts, file systems), taken apart again at its end whatever happens.
class Made {
 public:
  Made(const fs::path& folder, const std::string& make, const std::string& unmake)
      : in_("cd " + quoted(folder.string()) + " && "), unmake_(unmake) {
    // Its error stream kept in a file beside the folder, to tell why it
    // could not be made: not a pipe, which a daemon it starts would hold.
    const fs::path errors = folder.string() + ".errors";
    status_ =
        std::system((in_ + "{ " + make + "; } >/dev/null 2>" + quoted(errors.string())).c_str());
    // Its last line that is not the indented tail of the one before (mount
    // adds "       dmesg(1) may have more information ...").
    std::istringstream lines(readFile(errors));
    fs::remove(errors);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line[0] != ' ') {
        why_ = line;
      }
    }
    if (why_.empty()) {
      why_ = "its commands failed without a word";
    }
    if (geteuid() != 0) {
      why_ += " (needs root)";
    }
  }
  ~Made() { std::system((in_ + "{ " + unmake_ + "; } >/dev/null 2>&1").c_str()); }
  Made(const Made&) = delete;
  Made& operator=(const Made&) = delete;
  bool made() const { return WIFEXITED(status_) && WEXITSTATUS(status_) == 0; }
  // The make command said it cannot make it here (kCannotBeMade), or did not
  // end by itself.
  bool cannotBeMade() const { return !WIFEXITED(status_) || WEXITSTATUS(status_) == kCannotBeMade; }
  // The last line its making wrote to its error stream, where it failed.
  const std::string& why() const { return why_; }

 private:
  std::string in_;
  std::string unmake_;
  int status_ = -1;
  std::string why_;
};

}  // namespace padweave::test
