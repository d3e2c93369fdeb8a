// The commands README.md and the Windows guide give their users, run as a
// user would type them against the built program: each recipe is read from
// the document itself, so a recipe that stops working, or is changed into
// one that does not work, fails here.
#include <optional>

#include "cli.hpp"

namespace padweave::test {
namespace {

#if !defined(PADWEAVE_SOURCE_DIR)
#define PADWEAVE_SOURCE_DIR "."
#endif

// The shell block that follows "<!-- recipe: NAME -->" in README.md; for
// "A+B", the blocks of A and B one after the other, as a user runs one
// recipe after another.
std::string recipe(const std::string& names) {
  const std::string all = readFile(fs::path(PADWEAVE_SOURCE_DIR) / "README.md");
  std::string script;
  std::size_t from = 0;
  while (from <= names.size()) {
    const std::size_t plus = std::min(names.find('+', from), names.size());
    const std::string name = names.substr(from, plus - from);
    from = plus + 1;
    const std::size_t marker = all.find("<!-- recipe: " + name + " -->");
    const std::size_t start = all.find("```sh\n", marker);
    const std::size_t end = all.find("```\n", start + 6);
    if (marker == std::string::npos || start == std::string::npos || end == std::string::npos) {
      return {};
    }
    script += all.substr(start + 6, end - start - 6);
  }
  return script;
}

// Under Wine the program's own lines end in CR LF where a recipe shows them
// as they come; the shell's lines do not.
Bytes withMessageLineEnds(const Bytes& text) {
  if (!kCrLf) {
    return text;
  }
  Bytes converted;
  std::size_t from = 0;
  while (from < text.size()) {
    const std::size_t end = std::min(text.find('\n', from), text.size());
    const Bytes line = text.substr(from, end - from);
    converted += line;
    const bool message = line.rfind("SUCCESS", 0) == 0 || line.rfind("FAILURE", 0) == 0 ||
                         line == "Conversion is completed!";
    converted += end < text.size() ? (message ? "\r\n" : "\n") : "";
    from = end + 1;
  }
  return converted;
}

struct RecipeCase {
  const char* name;
  const char* recipe;
  std::vector<Entry> before;
  std::string then;  // what the case runs after the recipe, in the same shell
  Bytes out;         // what the recipe and `then` print, with the program's
                     // messages as the recipe leaves them
  std::map<std::string, Bytes> after;
  std::vector<std::string> absent;
  bool underWine;  // the recipe reads the Windows program's CR LF lines too
  bool needsRoot = false;
  int status = 0;                 // the script's exit status
  std::optional<Bytes> err = {};  // what it writes to standard error, where checked
  std::string setup = {};         // shell run before the recipe, in the same shell
};

std::ostream& operator<<(std::ostream& out, const RecipeCase& c) { return out << c.name; }

class Recipe : public testing::TestWithParam<RecipeCase> {};

// The recipe runs in bash in the case's folder, with `padweave` on the PATH
// standing for the program under test.
TEST_P(Recipe, DoesWhatTheReadmeSays) {
  const RecipeCase& c = GetParam();
  if (kWindowsProgram && !c.underWine) {
    GTEST_SKIP() << "reads the program's lines as POSIX text, or streams through descriptors";
  }
  if (c.needsRoot && geteuid() != 0) {
    GTEST_SKIP() << "mounts a small file system (needs root)";
  }
  const std::string script = recipe(c.recipe);
  ASSERT_FALSE(script.empty()) << "README.md has no recipe " << c.recipe;
  TestFolder folder;
  layOut(folder.path(), c.before);
  const fs::path bin = folder.path().parent_path() / (folder.path().filename().string() + ".bin");
  fs::create_directories(bin);
  writeFile(bin / "padweave",
            "#!/bin/sh\nexec " + kPrefix + " " + quoted(kBinary.string()) + " \"$@\"\n");
  fs::permissions(bin / "padweave", fs::perms(0755));
  const std::string beside = folder.path().string() + ".recipe";
  writeFile(beside + ".sh", c.setup + script + c.then);
  const std::string command = "cd " + quoted(folder.path().string()) +
                              " && PATH=" + quoted(bin.string()) + ":$PATH timeout 20 bash " +
                              quoted(beside + ".sh") + " </dev/null >" + quoted(beside + ".out") +
                              " 2>" + quoted(beside + ".err");

  const int status = std::system(command.c_str());

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << readFile(beside + ".err");
  EXPECT_EQ(readFile(beside + ".out"), withMessageLineEnds(c.out));
  if (c.err) {
    EXPECT_EQ(readFile(beside + ".err"), *c.err);
  }
  for (const auto& [name, bytes] : c.after) {
    EXPECT_TRUE(bytesEqual(readFile(folder.path() / name), bytes)) << name;
  }
  for (const std::string& name : c.absent) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder.path() / name))) << name;
  }
}

const Bytes kConverted = xorCycle(kData, kCode);
const Bytes kMessages =
    "SUCCESS of accessing the Data File!\nSUCCESS of accessing the Codebook!\n"
    "SUCCESS of opening the Result File!\nConversion is completed!\n";
const Bytes kOpened =
    "SUCCESS of accessing the Data File!\nSUCCESS of accessing the Codebook!\n"
    "SUCCESS of opening the Result File!\n";
const Bytes kNoCodebook =
    "SUCCESS of accessing the Data File!\nFAILURE of accessing the Codebook!\n";
// sha256sum of the data, and of nothing.
const Bytes kDataSum = "84d89877f0d4041efb6bf91a16f0248f2fd573e6af05c19f96bedb9f882f7882  -\n";
const Bytes kNothingSum = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855  -\n";
const Bytes kMessage = "attack at dawn\n";
// A pad of 1000 bytes whose first 13 encoded a letter of 13.
const Bytes kLetter = "Dear Bob, hi\n";
const Bytes kPad = pattern(1000, 60);
// The shell's status after the function, as the case prints it.
const std::string kStatus = "echo \"status $?\"\n";
const std::vector<Entry> kFiles = {file("data", kData), file("key", kCode)};

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Readme, Recipe,
    testing::Values(
        // The example of the danger loses what it says it loses.
        RecipeCase{"TheDanger", "danger",
                   {file("letter.txt", kLetter), file("letter.enc", xorCycle(kLetter, kPad.substr(0, 13))),
                    file("pad.key", kPad)},
                   "wc -c < pad.key\n", kMessages + "13\n", {{"pad.key", kPad.substr(0, 13)}}, {}, false},
        // The first example: a key as long as the message, private, and the
        // decoded bytes checked against the original's checksum.
        RecipeCase{"RoundTrip", "key+round-trip", {file("message.txt", kMessage)},
                   "stat -c '%a %n' key.bin message.enc message.dec\n",
                   kMessages + kMessages + "decoded intact\n600 key.bin\n600 message.enc\n600 message.dec\n",
                   {{"message.txt", kMessage}}, {}, false},
        // Run again, the key recipe never replaces a key; one that came out
        // short stops the script.
        RecipeCase{"AKeyIsNeverMadeOverAnother", "key", {file("message.txt", kMessage), file("key.bin", kCode)},
                   "echo went on\n", "", {{"key.bin", kCode}}, {}, false, false, 1},
        RecipeCase{"AShortKeyStopsTheScript", "key", {file("message.txt", kMessage)}, "echo went on\n", "", {},
                   {}, false, false, 1, "key.bin is too short\n", "head() { command head -c 3 \"$3\"; }\n"},
        // The success check: "converted" only where the run completed.
        RecipeCase{"CheckedSuccess", "check", kFiles, "", "converted\n", {{"result", kConverted}}, {}, false},
        RecipeCase{"CheckedMissingInput", "check", {file("key", kCode)}, "", "", {{"result", ""}}, {}, false},
        RecipeCase{"CheckedFolderAsData", "check", {directory("data"), file("key", kCode)}, "", "", {}, {},
                   false},
        RecipeCase{"CheckedResultThatIsTheData", "check", {file("data", kData), file("key", kCode),
                   hardLink("result", "data")}, "", "", {{"data", kData}}, {}, false},
        RecipeCase{"CheckedResultInAMissingFolder", "check", {file("data", kData), file("key", kCode),
                   symLink("result", "missing/result")}, "", "", {{"data", kData}}, {}, false},
        RecipeCase{"CheckedFullDevice", "check", {file("data", kData), file("key", kCode),
                   symLink("result", "/dev/full")}, "", "", {{"data", kData}}, {}, false},
        // The script function: the messages kept, the result only complete
        // and only under a new name.
        RecipeCase{"ConvertSuccess", "convert", kFiles, "convert data key out; " + kStatus,
                   kMessages + "status 0\n", {{"out", kConverted}, {"data", kData}}, {"out.part"}, true},
        RecipeCase{"ConvertMissingInput", "convert", {file("key", kCode)}, "convert data key out; " + kStatus,
                   "FAILURE of accessing the Data File!\nstatus 1\n", {}, {"out", "out.part"}, true},
        RecipeCase{"ConvertFolderAsData", "convert", {directory("data"), file("key", kCode)},
                   "convert data key out; " + kStatus, "FAILURE of accessing the Data File!\nstatus 1\n", {},
                   {"out", "out.part"}, true},
        RecipeCase{"ConvertIntoAMissingFolder", "convert", kFiles, "convert data key missing/out; " + kStatus,
                   kOpened.substr(0, kOpened.rfind("SUCCESS")) + "FAILURE of opening the Result File!\nstatus 1\n",
                   {{"data", kData}}, {}, true},
        RecipeCase{"ConvertOntoAnInput", "convert", kFiles, "convert data key key; " + kStatus,
                   "status 1\n", {{"data", kData}, {"key", kCode}}, {"key.part"}, true},
        // A run killed meanwhile left RESULT.part: named, and left alone.
        RecipeCase{"ConvertAfterAKilledRun", "convert", {file("data", kData), file("key", kCode),
                   file("out.part", "half")}, "convert data key out; " + kStatus, "status 1\n",
                   {{"out.part", "half"}}, {"out"}, true, false, 0,
                   "convert: out.part exists (a killed run leaves RESULT.part: remove it)\n"},
        RecipeCase{"ConvertOntoAFullFileSystem", "convert", {file("data", pattern(200000, 5)), file("key", kCode),
                   directory("small")},
                   "mount -t tmpfs -o size=64k none small || exit 1; convert data key small/out; " + kStatus +
                   "ls -A small; umount small\n",
                   kOpened + "FAILURE of writing the Result File!\nstatus 1\n", {}, {}, true, true},
        // Streaming the result into another command: the messages kept, on
        // standard error or in a log, a failure's too.
        RecipeCase{"Stream", "stream", {file("message.enc", kConverted), file("key.bin", kCode)},
                   "cat message.sum padweave.log\n", kDataSum + kDataSum + kMessages, {}, {}, false, false, 0,
                   kMessages},
        RecipeCase{"StreamWithoutTheKey", "stream", {file("message.enc", kConverted)},
                   "cat message.sum padweave.log\n", kNothingSum + kNothingSum + kNoCodebook, {}, {}, false,
                   false, 0, kNoCodebook + "not converted\n"},
        // What the process substitution writes is there once the recipe has
        // waited for it, however long the command in it takes.
        RecipeCase{"StreamThroughASubstitution", "stream-substitution",
                   {file("message.enc", kConverted), file("key.bin", kCode)}, "cat message.sum\n",
                   kMessages + kDataSum, {}, {}, false, false, 0, std::nullopt,
                   "sha256sum() { sleep 0.5; command sha256sum \"$@\"; }\n"}),
    [](const testing::TestParamInfo<RecipeCase>& param) { return std::string(param.param.name); });
// clang-format on

// The lines the Windows guide gives for cmd after the paragraph that
// begins with `lead`, each indented by four spaces, up to the first blank
// line.
std::vector<std::string> guideLines(const std::string& lead) {
  const std::string all = readFile(fs::path(PADWEAVE_SOURCE_DIR) / "doc" / "windows-guide.txt");
  std::size_t at = all.find(lead);
  at = at == std::string::npos ? at : all.find("\n\n    ", at);
  std::vector<std::string> lines;
  while (at != std::string::npos && all.compare(at, 5, "\n    ") != 0) {
    ++at;
  }
  while (at != std::string::npos && all.compare(at, 5, "\n    ") == 0) {
    const std::size_t end = all.find('\n', at + 1);
    lines.push_back(all.substr(at + 5, end - at - 5));
    at = end;
  }
  return lines;
}

// The guide's check for cmd, run by Wine's cmd as a batch file beside the
// program: it tells a failure by the missing completion line, where the
// data file or the codebook is missing too (Wine's findstr is a stub that
// always succeeds; its find is not).
TEST(CommandLine, TheWindowsGuidesBatchCheckTellsAFailure) {
  if (!kWindowsProgram) {
    GTEST_SKIP() << "runs the Windows program under Wine's cmd";
  }
  const std::vector<std::string> check = guideLines("In cmd");
  ASSERT_FALSE(check.empty()) << "the Windows guide has no check for cmd";
  struct Case {
    const char* name;
    std::vector<Entry> files;
    Bytes out;
  };
  const Case cases[] = {
      {"converted", {file("data.bin", kData), file("key.bin", kCode)}, ""},
      {"no codebook", {file("data.bin", kData)}, "The conversion failed.\r\n"},
      {"no data file", {file("key.bin", kCode)}, "The conversion failed.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFolder folder;
    layOut(folder.path(), c.files);
    fs::copy_file(kBinary, folder.path() / "padweave.exe");
    std::string batch = "@echo off\r\n";
    for (const std::string& line : check) {
      batch += line + "\r\n";
    }
    writeFile(folder.path() / "check.bat", batch);

    const ToolRun run = runIn(folder.path(), {"/c", "check.bat"}, {}, {}, "cmd");

    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
  }
}

}  // namespace
}  // namespace padweave::test
