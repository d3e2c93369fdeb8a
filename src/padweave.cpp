// padweave: converts a data file into a result file by XOR-ing it with a
// codebook that repeats from its start whenever it runs out.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>

#include "conversion.hpp"
#include "platform.hpp"
#include "roles.hpp"

namespace {

using padweave::Claim;
using padweave::FileIdentity;
using padweave::NativeChar;
using padweave::OpenFiles;
using padweave::Outcome;
using padweave::Role;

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

// Holds one descriptor the process was given in each role its opening gives,
// with all that is known of it, the unknown included. One of which the
// system can tell nothing at all, not even its volume (under Wine, a
// standard handle made from a Unix descriptor), is left out: the tool did
// not open it, so it cannot refuse it.
void hold(OpenFiles& open, const padweave::Given& given,
          const std::optional<FileIdentity>& identity) {
  if (!identity || (identity->anyDevice && identity->storageCount == 0)) {
    return;
  }
  if (given.descriptor == 1) {
    open.hold(Role::StandardOutput, *identity);
  } else if (given.writes) {
    open.hold(Role::HeldForWriting, *identity);
  }
  if (given.reads) {
    open.hold(Role::HeldForReading, *identity);
  }
}

// The descriptors the process was started with are open for the whole run,
// in the roles their opening gives: standard output for the status lines,
// and every one held for reading, writing or both. Standard input, output
// and error are known through their streams, in that order. One that the
// system cannot identify at all is left out: the tool did not open it, so
// it cannot refuse it.
void holdGivenDescriptors(OpenFiles& open) {
  std::array<padweave::Given, OpenFiles::kMostGiven> given{};
  bool complete = false;
  const std::size_t count = padweave::givenDescriptors(given.data(), given.size(), complete);
  if (!complete) {
    open.holdUnseen();
  }
  const std::array<std::FILE*, 3> standard = {stdin, stdout, stderr};
  for (std::size_t i = 0; i < standard.size(); ++i) {
    // Where the descriptor was not listed, it is held as it usually is.
    padweave::Given access{static_cast<int>(i), i == 0, i != 0};
    for (std::size_t j = 0; j < count; ++j) {
      if (given[j].descriptor == access.descriptor) {
        access = given[j];
      }
    }
    hold(open, access, padweave::identify(standard[i]));
  }
  for (std::size_t j = 0; j < count; ++j) {
    if (given[j].descriptor > 2) {
      hold(open, given[j], padweave::identifyGiven(given[j].descriptor));
    }
  }
}

// Another run may be using a file that stores bytes: writing this run's
// input, or reading or writing its result. Inputs are shared among readers;
// the result is this run's alone. A pipe or a terminal keeps nothing to lose,
// and /dev/null is every program's.
bool claimAgainstOtherRuns(std::FILE* stream, const NativeChar* path, Role role,
                           const FileIdentity& identity) {
  if (identity.kind != FileIdentity::Kind::Regular && identity.kind != FileIdentity::Kind::Device) {
    return true;
  }
  return padweave::claim(stream, path, role == Role::Result ? Claim::Exclusive : Claim::Shared,
                         identity);
}

// Keeps a file just opened in its role, or closes it. A file the system
// cannot identify cannot be checked; a directory or a new terminal can play
// no role, one in a role it may not share with a file already open would be
// destroyed, read back into itself, or waited on for ever (roles.hpp); and
// one that another run holds against this role would be destroyed by one of
// the two. An input refused so is still held in its role: a result that is
// or holds it would destroy it all the same.
std::optional<FileIdentity> admit(std::FILE*& stream, const NativeChar* path, Role role,
                                  OpenFiles& open) {
  if (stream == nullptr) {
    return std::nullopt;
  }
  const std::optional<FileIdentity> identity = padweave::identify(stream);
  if (!identity) {
    std::fclose(stream);
    stream = nullptr;
    return std::nullopt;
  }
  const bool admitted = padweave::mayPlayARole(identity->kind) && open.admits(role, *identity) &&
                        claimAgainstOtherRuns(stream, path, role, *identity);
  if (admitted || role != Role::Result) {
    open.hold(role, *identity);
  }
  if (!admitted) {
    std::fclose(stream);
    stream = nullptr;
    return std::nullopt;
  }
  return identity;
}

// Adds to `withheld` what the input keeps from its group and others.
std::FILE* openInput(const NativeChar* path, Role role, OpenFiles& open,
                     padweave::Withheld& withheld) {
  std::FILE* stream = unbuffered(padweave::openForReading(path));
  if (const std::optional<FileIdentity> identity = admit(stream, path, role, open)) {
    if (identity->kind == FileIdentity::Kind::Regular) {
      withheld.add(*identity);
    }
  }
  return stream;
}

// Opening a file through an overlay for writing copies it up, and an input
// read through another overlay over that one reads the copy from then on:
// the copy the result is about to empty. A FUSE program may do anything
// when a file is opened. So where the result or an input is seen through
// such a view, each input is asked again once the result is open: one that
// changed may be the result's.
bool inputsKept(const OpenFiles& open, const FileIdentity& result, std::FILE* dataFile,
                std::FILE* codeFile) {
  const std::array<std::pair<Role, std::FILE*>, 2> inputs = {
      {{Role::Data, dataFile}, {Role::Codebook, codeFile}}};
  return std::all_of(inputs.begin(), inputs.end(), [&](const std::pair<Role, std::FILE*>& input) {
    const FileIdentity* identity = open.heldAs(input.first);
    return input.second == nullptr || identity == nullptr || !(identity->view || result.view) ||
           padweave::unchanged(input.second, *identity);
  });
}

// The result is opened without being emptied, and known by what was opened,
// before anything is written. Only then is it emptied. A result the run
// creates is given no permission that the inputs withhold from others.
std::FILE* openResult(const NativeChar* path, OpenFiles& open, const padweave::Withheld& withheld,
                      std::FILE* dataFile, std::FILE* codeFile) {
  std::FILE* stream = unbuffered(padweave::openForWritingKept(path, withheld));
  const std::optional<FileIdentity> identity = admit(stream, path, Role::Result, open);
  if (identity && (!inputsKept(open, *identity, dataFile, codeFile) ||
                   !padweave::startFromEmpty(stream, *identity))) {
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
  // created or emptied even when an input fails. What the run holds is far
  // larger than the stack a process may be given (ulimit -s): it is kept
  // for the one run the process makes.
  static OpenFiles open;
  holdGivenDescriptors(open);
  padweave::Withheld withheld;
  std::FILE* dataFile = openInput(dataFileName, Role::Data, open, withheld);
  std::FILE* codeFile = openInput(codeFileName, Role::Codebook, open, withheld);
  std::FILE* resultFile = openResult(resultFileName, open, withheld, dataFile, codeFile);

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
  // A conversion is complete only once its result is stored: a write-back
  // that fails after the run ended would go unseen, and a user who then
  // deletes the data loses it. Some file systems report a failed write only
  // when the file is closed. The first failure is the one reported.
  if (outcome == Outcome::Completed && !padweave::store(resultFile)) {
    outcome = Outcome::ResultWriteFailed;
  }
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
