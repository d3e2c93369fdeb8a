// padweave: converts a data file into a result file by XOR-ing it with a
// codebook that repeats from its start whenever it runs out.
#include <cstdio>

#include "conversion.hpp"
#include "platform.hpp"

namespace {

using padweave::FileIdentity;
using padweave::NativeChar;
using padweave::Outcome;

constexpr const char* kUsage = "Usage: padweave dataFileName codeFileName resultFileName";

// Each line leaves the process as it is printed, so that a log shows how far
// a run got even when the run is killed (on Windows line buffering is full
// buffering, hence the explicit flush). A line that cannot be written is no
// reason to stop converting.
void say(const char* line) {
  std::puts(line);
  std::fflush(stdout);
}

// The conversion moves whole blocks itself: a stdio buffer would only add a
// copy of each block and split its write in two.
std::FILE* unbuffered(std::FILE* stream) {
  if (stream != nullptr) {
    std::setvbuf(stream, nullptr, _IONBF, 0);
  }
  return stream;
}

bool isOpenAs(std::FILE* stream, const FileIdentity& identity) {
  return stream != nullptr && padweave::sameFile(padweave::identify(stream), identity);
}

// A directory opens for reading on some systems but yields no bytes: it is
// not a file the tool can convert. Nor is standard output's own file, under
// any name: the status lines would be read back as part of it, or, from a
// pipe whose writing end the tool itself holds, awaited for ever.
std::FILE* openInput(const NativeChar* path) {
  std::FILE* stream = unbuffered(padweave::openForReading(path));
  if (stream == nullptr) {
    return nullptr;
  }
  const FileIdentity input = padweave::identify(stream);
  if (input.kind == FileIdentity::Kind::Directory || isOpenAs(stdout, input)) {
    std::fclose(stream);
    return nullptr;
  }
  return stream;
}

// The result is opened without being emptied and known by what was opened
// before anything is written: an input under any name (another spelling, a
// link, /dev/stdin, a FIFO) would be destroyed or read back into itself, and
// standard output's own file would get the status lines mixed into it. Only
// then is it emptied.
std::FILE* openResult(const NativeChar* path, std::FILE* dataFile, std::FILE* codeFile) {
  std::FILE* stream = unbuffered(padweave::openForWritingKept(path));
  if (stream == nullptr) {
    return nullptr;
  }
  const FileIdentity result = padweave::identify(stream);
  if (isOpenAs(dataFile, result) || isOpenAs(codeFile, result) || isOpenAs(stdout, result) ||
      !padweave::startFromEmpty(stream, result)) {
    std::fclose(stream);
    return nullptr;
  }
  return stream;
}

bool reportOpen(std::FILE* stream, const char* success, const char* failure) {
  say(stream != nullptr ? success : failure);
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

void convert(const NativeChar* dataFileName, const NativeChar* codeFileName,
             const NativeChar* resultFileName) {
  // All three are opened before any is reported on, so the result file is
  // created or emptied even when an input fails.
  std::FILE* dataFile = openInput(dataFileName);
  std::FILE* codeFile = openInput(codeFileName);
  std::FILE* resultFile = openResult(resultFileName, dataFile, codeFile);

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
  say(completionMessage(outcome));
}

}  // namespace

// Exit status is 0 on every path; the messages alone tell success from
// failure. The paths go to the system as they came, and nothing here
// allocates beyond the C library's own streams: a run short of memory fails
// an open, never with an exception.
int PADWEAVE_MAIN(int argc, NativeChar* argv[]) {
  if (!padweave::setUpProcess()) {
    return 0;
  }
  if (argc != 4) {
    std::printf("%s", kUsage);
    std::fflush(stdout);
    return 0;
  }
  convert(argv[1], argv[2], argv[3]);
  return 0;
}
