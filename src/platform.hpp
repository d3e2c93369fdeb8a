// What differs between Windows and the other systems the tool runs on: how
// the command line arrives, what the process sets up before it opens
// anything, how a path is opened, how an open file is known, and whether a
// stream can be trusted to go back to its start.
#pragma once

#include <cstdint>
#include <cstdio>

#if defined(_WIN32)
// windows.h otherwise defines min and max as macros, which break std::min.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#endif

namespace padweave {

// An open file as the system knows it, whatever name it was opened by.
struct FileIdentity {
  enum class Kind {
    Unknown,          // the system told nothing: never taken for another file
    Regular,          // holds bytes, and can be emptied
    Directory,        // holds no bytes the tool can convert
    CharacterDevice,  // a terminal or /dev/null: stores nothing, so never compared
    Other,            // a pipe, a FIFO, a block device: compared, never emptied
  };
  Kind kind = Kind::Unknown;
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
};

// Whether two open files are one and the same, such that writing one changes
// what the other reads.
inline bool sameFile(const FileIdentity& a, const FileIdentity& b) {
  using Kind = FileIdentity::Kind;
  const auto comparable = [](Kind kind) {
    return kind != Kind::Unknown && kind != Kind::CharacterDevice;
  };
  return comparable(a.kind) && comparable(b.kind) && a.volume == b.volume && a.index == b.index;
}

#if defined(_WIN32)

// Windows hands programs the command line in UTF-16. Its narrow form, like the
// narrow fopen, goes through the ANSI code page, where a file whose name has
// other characters cannot be opened at all: the tool takes the wide
// arguments (wmain) and opens by wide path.
#define PADWEAVE_MAIN wmain
using NativeChar = wchar_t;

// Nothing to set up: Windows has neither SIGPIPE nor SIGXFSZ (a failed write
// returns an error), and the C runtime keeps descriptors 0 to 2 for the
// standard streams whether or not they are open.
inline bool setUpProcess() { return true; }

inline std::FILE* openForReading(const NativeChar* path) { return _wfopen(path, L"rb"); }

// Append mode is the one fopen mode that creates a missing file without
// emptying an existing one; startFromEmpty empties it once it is known.
inline std::FILE* openForWritingKept(const NativeChar* path) { return _wfopen(path, L"ab"); }

inline FileIdentity identify(std::FILE* stream) {
  using Kind = FileIdentity::Kind;
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  switch (GetFileType(handle)) {
    case FILE_TYPE_CHAR:
      return {Kind::CharacterDevice};
    case FILE_TYPE_DISK:
      break;
    default:
      // A pipe has no file index; each opening of a named pipe is a channel
      // of its own, so it cannot be another open file either.
      return {};
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (GetFileInformationByHandle(handle, &information) == 0) {
    return {};
  }
  const bool directory = (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return {directory ? Kind::Directory : Kind::Regular, information.dwVolumeSerialNumber,
          std::uint64_t{information.nFileIndexHigh} << 32 | information.nFileIndexLow};
}

// Empties a result opened by openForWritingKept. Writes in append mode go to
// the end, which once the file is empty is where the conversion starts.
inline bool startFromEmpty(std::FILE* stream, const FileIdentity& identity) {
  return identity.kind != FileIdentity::Kind::Regular || _chsize(_fileno(stream), 0) == 0;
}

// fseek on a pipe or a console is undefined here and may report success, so
// only a file on disk is taken to go back to its start.
inline bool canRewind(std::FILE* stream) {
  return identify(stream).kind == FileIdentity::Kind::Regular;
}

#else

#define PADWEAVE_MAIN main
using NativeChar = char;

// A write to a pipe without a reader, or past the file size limit, would
// otherwise kill the process by a signal before the tool could report it;
// ignored, the write fails and says so. And any of descriptors 0 to 2 that
// was closed would be taken by the next file opened, where a status line or
// a read of /dev/stdin would meet it: each is held by /dev/null instead.
// Returns false, with nothing opened but /dev/null, where that cannot be done.
inline bool setUpProcess() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
    if (fcntl(descriptor, F_GETFD) == -1 && errno == EBADF) {
      // open takes the lowest free descriptor, which is this one.
      const int opened = open("/dev/null", O_RDWR);
      if (opened != descriptor) {
        if (opened >= 0) {
          close(opened);
        }
        return false;
      }
    }
  }
  return true;
}

inline std::FILE* openForReading(const NativeChar* path) { return std::fopen(path, "rb"); }

// Append mode is the one fopen mode that creates a missing file without
// emptying an existing one; startFromEmpty empties it once it is known. fopen
// claims its memory before it opens, so a run short of memory leaves the
// file as it was.
inline std::FILE* openForWritingKept(const NativeChar* path) { return std::fopen(path, "ab"); }

inline FileIdentity identify(std::FILE* stream) {
  using Kind = FileIdentity::Kind;
  struct stat status {};
  if (fstat(fileno(stream), &status) != 0) {
    return {};
  }
  const Kind kind = S_ISREG(status.st_mode)   ? Kind::Regular
                    : S_ISDIR(status.st_mode) ? Kind::Directory
                    : S_ISCHR(status.st_mode) ? Kind::CharacterDevice
                                              : Kind::Other;
  return {kind, static_cast<std::uint64_t>(status.st_dev),
          static_cast<std::uint64_t>(status.st_ino)};
}

// Turns a result opened by openForWritingKept into one written from its
// start, as "wb" would have opened it: a regular file is emptied, and append
// mode is dropped so that a device is written from its first byte rather
// than past its end.
inline bool startFromEmpty(std::FILE* stream, const FileIdentity& identity) {
  const int descriptor = fileno(stream);
  const int flags = fcntl(descriptor, F_GETFL);
  if (flags == -1 || fcntl(descriptor, F_SETFL, flags & ~O_APPEND) == -1) {
    return false;
  }
  if (identity.kind == FileIdentity::Kind::Regular && ftruncate(descriptor, 0) != 0) {
    return false;
  }
  // Append mode left the position at the end; a pipe or a terminal has no
  // position at all.
  return std::fseek(stream, 0, SEEK_SET) == 0 || errno == ESPIPE;
}

// fseek reports its own failure on a stream that cannot be repositioned.
inline bool canRewind(std::FILE* /*stream*/) { return true; }

#endif

}  // namespace padweave
