// What differs between Windows and the other systems the tool runs on: how
// the command line arrives, what the process sets up before it opens
// anything, how a path is opened, how an open file is known, and whether a
// stream can be trusted to go back to its start. Each system has its own
// source file; nothing here includes a system header.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>

#if defined(_WIN32)
// Windows hands programs the command line in UTF-16. Its narrow form, like the
// narrow fopen, goes through the ANSI code page, where a file whose name has
// other characters cannot be opened at all: the tool takes the wide
// arguments (wmain) and opens by wide path.
#define PADWEAVE_MAIN wmain
#else
#define PADWEAVE_MAIN main
#endif

namespace padweave {

#if defined(_WIN32)
using NativeChar = wchar_t;
#else
using NativeChar = char;
#endif

// A file as stored on a volume, whatever name it is reached by.
struct StoredFile {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  friend bool operator==(const StoredFile& a, const StoredFile& b) {
    return a.volume == b.volume && a.index == b.index;
  }
};

// An open file as the system knows it: what kind of thing it is, and where
// the bytes it reads or writes are kept.
struct FileIdentity {
  enum class Kind {
    Regular,          // holds bytes, and can be emptied
    Directory,        // holds no bytes the tool can convert
    Stream,           // a pipe, FIFO or socket: one flow of bytes, shared by all who open it
    Device,           // a block device or a raw volume: stores bytes, never emptied
    CharacterDevice,  // a terminal, /dev/null: left out of every comparison
  };
  Kind kind = Kind::CharacterDevice;
  // The stored file behind it: the file itself, or the file behind a loop
  // device.
  std::optional<StoredFile> file;
  // The device (volume) this is, for a device.
  std::optional<std::uint64_t> device;
  // The device (volume) that holds `file`.
  std::optional<std::uint64_t> holder;
  // A device the system could not name: it may be the one that holds any
  // other file or device.
  bool anyDevice = false;
};

// Prepares the process before it opens anything; false where it cannot, and
// then nothing must be opened.
bool setUpProcess();

// Opens an input. On Windows the open also keeps every other program from
// writing the file while it is open, which is how Windows claims it.
std::FILE* openForReading(const NativeChar* path);

// Opens for writing, created if missing but not emptied: startFromEmpty
// empties it once it is known. On Windows no other program may write it
// while it is open.
std::FILE* openForWritingKept(const NativeChar* path);

// The identity of an open stream; none where the system cannot tell it.
std::optional<FileIdentity> identify(std::FILE* stream);

// Turns a result opened by openForWritingKept into one written from its
// start, as a fresh "wb" open would: a regular file is emptied.
bool startFromEmpty(std::FILE* stream, const FileIdentity& identity);

// Whether a failed or meaningless fseek to the start would be reported.
bool canRewind(std::FILE* stream);

// How an open file is held against other runs and programs: shared by those
// that only read it, or for this run alone.
enum class Claim { Shared, Exclusive };

// Claims a file that stores bytes for this run, without waiting; false where
// another holds it in a way that conflicts. A file system without locks
// cannot be claimed, and the run goes on. (On Windows the open has claimed
// it already.)
bool claim(std::FILE* stream, Claim how);

// Forces what was written to a result onto its storage, so that a write-back
// that fails is known before the run says it is complete. False only where
// storage reports a failure: a pipe, a terminal or /dev/null has nothing to
// store.
bool store(std::FILE* stream);

}  // namespace padweave
