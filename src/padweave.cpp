// padweave: converts a data file into a result file by XOR-ing it with a
// codebook that repeats from its start whenever it runs out.
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "conversion.hpp"
#include "platform.hpp"

namespace {

namespace fs = std::filesystem;
using padweave::Access;
using padweave::Outcome;

constexpr const char* kUsage = "Usage: padweave dataFileName codeFileName resultFileName";

// The conversion moves whole blocks itself: a stdio buffer would only add a
// copy of each block and split its write in two.
std::FILE* openStream(const fs::path& path, Access access) {
  std::FILE* stream = padweave::openPath(path, access);
  if (stream != nullptr) {
    std::setvbuf(stream, nullptr, _IONBF, 0);
  }
  return stream;
}

// A directory opens for reading on some systems but yields no bytes: it is
// not a file the tool can convert.
std::FILE* openInput(const fs::path& path) {
  std::FILE* stream = openStream(path, Access::Read);
  std::error_code ignored;
  if (stream != nullptr && fs::is_directory(path, ignored)) {
    std::fclose(stream);
    return nullptr;
  }
  return stream;
}

// Opening for writing empties the file, so a result that is one of the inputs
// under any name (another spelling, a hard or symbolic link) is refused before
// it can destroy that input.
std::FILE* openResult(const fs::path& path, const fs::path& dataFileName,
                      const fs::path& codeFileName) {
  std::error_code ignored;
  if (fs::equivalent(path, dataFileName, ignored) || fs::equivalent(path, codeFileName, ignored)) {
    return nullptr;
  }
  return openStream(path, Access::Write);
}

bool reportOpen(std::FILE* stream, const char* success, const char* failure) {
  std::puts(stream != nullptr ? success : failure);
  return stream != nullptr;
}

void closeIfOpen(std::FILE* stream) {
  if (stream != nullptr) {
    std::fclose(stream);
  }
}

const char* completionMessage(Outcome outcome) {
  switch (outcome) {
    case Outcome::Completed:
      return "Conversion is completed!";
    case Outcome::DataReadFailed:
      return "FAILURE of reading the Data File!";
    case Outcome::CodebookReadFailed:
      return "FAILURE of reading the Codebook!";
    case Outcome::ResultWriteFailed:
      return "FAILURE of writing the Result File!";
  }
  return "FAILURE of writing the Result File!";
}

void convert(const fs::path& dataFileName, const fs::path& codeFileName,
             const fs::path& resultFileName) {
  // All three are opened before any is reported on, so the result file is
  // created or emptied even when an input fails.
  std::FILE* dataFile = openInput(dataFileName);
  std::FILE* codeFile = openInput(codeFileName);
  std::FILE* resultFile = openResult(resultFileName, dataFileName, codeFileName);

  const bool allOpen = reportOpen(dataFile, "SUCCESS of accessing the Data File!",
                                  "FAILURE of accessing the Data File!") &&
                       reportOpen(codeFile, "SUCCESS of accessing the Codebook!",
                                  "FAILURE of accessing the Codebook!") &&
                       reportOpen(resultFile, "SUCCESS of opening the Result File!",
                                  "FAILURE of opening the Result File!");
  if (!allOpen) {
    closeIfOpen(resultFile);
    closeIfOpen(dataFile);
    closeIfOpen(codeFile);
    return;
  }

  Outcome outcome = padweave::runConversion(dataFile, codeFile, resultFile);
  // Some file systems report a failed write only when the file is closed:
  // the result is complete only once it closed without error.
  if (std::fclose(resultFile) != 0 && outcome == Outcome::Completed) {
    outcome = Outcome::ResultWriteFailed;
  }
  std::fclose(dataFile);
  std::fclose(codeFile);
  std::puts(completionMessage(outcome));
}

}  // namespace

// Exit status is 0 on every path; the messages alone tell success from failure.
int PADWEAVE_MAIN(int argc, padweave::NativeChar* argv[]) {
  if (argc != 4) {
    std::printf("%s", kUsage);
    return 0;
  }
  convert(argv[1], argv[2], argv[3]);
  return 0;
}
