// The commands README.md gives its users, run as a user would type them
// against the built program: each recipe is read from README.md itself, so
// a recipe that stops working, or is changed into one that does not work,
// fails here.
#include "cli.hpp"

namespace padweave::test {
namespace {

#if !defined(PADWEAVE_SOURCE_DIR)
#define PADWEAVE_SOURCE_DIR "."
#endif

// The shell block that follows "<!-- recipe: NAME -->" in README.md.
std::string recipe(const std::string& name) {
  const std::string all = readFile(fs::path(PADWEAVE_SOURCE_DIR) / "README.md");
  const std::size_t marker = all.find("<!-- recipe: " + name + " -->");
  const std::size_t start = all.find("```sh\n", marker);
  const std::size_t end = all.find("```\n", start + 6);
  if (marker == std::string::npos || start == std::string::npos || end == std::string::npos) {
    return {};
  }
  return all.substr(start + 6, end - start - 6);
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
  writeFile(beside + ".sh", script + c.then);
  const std::string command = "cd " + quoted(folder.path().string()) +
                              " && PATH=" + quoted(bin.string()) + ":$PATH timeout 20 bash " +
                              quoted(beside + ".sh") + " </dev/null >" + quoted(beside + ".out") +
                              " 2>" + quoted(beside + ".err");

  const int status = std::system(command.c_str());

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(beside + ".err");
  EXPECT_EQ(readFile(beside + ".out"), c.out);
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
// The shell's status after the function, as the case prints it.
const std::string kStatus = "echo \"status $?\"\n";
const std::vector<Entry> kFiles = {file("data", kData), file("key", kCode)};

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Readme, Recipe,
    testing::Values(
        // The first example: a key as long as the message, private, and the
        // decoded bytes checked against the original's checksum.
        RecipeCase{"RoundTrip", "round-trip", {},
                   "stat -c '%a %n' key.bin message.enc message.dec\n",
                   kMessages + kMessages + "decoded intact\n600 key.bin\n600 message.enc\n600 message.dec\n",
                   {{"message.txt", "attack at dawn\n"}}, {}, false},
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
        RecipeCase{"ConvertOntoAFullFileSystem", "convert", {file("data", pattern(200000, 5)), file("key", kCode),
                   directory("small")},
                   "mount -t tmpfs -o size=64k none small || exit 1; convert data key small/out; " + kStatus +
                   "ls -A small; umount small\n",
                   kOpened + "FAILURE of writing the Result File!\nstatus 1\n", {}, {}, true, true},
        // Streaming the result into another command, both ways.
        RecipeCase{"Stream", "stream", {file("message.enc", kConverted), file("key.bin", kCode)},
                   "for i in $(seq 50); do [ -s message.sum ] && break; sleep 0.1; done; "
                   "cat message.sum; printf '%s' '" + kData + "' | sha256sum\n",
                   kMessages + "84d89877f0d4041efb6bf91a16f0248f2fd573e6af05c19f96bedb9f882f7882  -\n"
                   "84d89877f0d4041efb6bf91a16f0248f2fd573e6af05c19f96bedb9f882f7882  -\n"
                   "84d89877f0d4041efb6bf91a16f0248f2fd573e6af05c19f96bedb9f882f7882  -\n",
                   {}, {}, false}),
    [](const testing::TestParamInfo<RecipeCase>& param) { return std::string(param.param.name); });
// clang-format on

}  // namespace
}  // namespace padweave::test
