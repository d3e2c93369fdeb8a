// What differs between Windows and the other systems the tool runs on: how
// the command line arrives, how a path is opened, and whether a stream can be
// trusted to go back to its start.
#pragma once

#include <cstdio>
#include <filesystem>

#if defined(_WIN32)
#include <sys/stat.h>
#endif

namespace padweave {

enum class Access { Read, Write };

#if defined(_WIN32)

// Windows hands programs the command line in UTF-16. Its narrow form, like the
// narrow fopen, goes through the ANSI code page, where a file whose name has
// other characters cannot be opened at all: the tool takes the wide
// arguments (wmain) and opens by wide path.
#define PADWEAVE_MAIN wmain
using NativeChar = wchar_t;

inline std::FILE* openPath(const std::filesystem::path& path, Access access) {
  return _wfopen(path.c_str(), access == Access::Read ? L"rb" : L"wb");
}

// fseek on a pipe or a console is undefined here and may report success, so
// only a file on disk is taken to go back to its start.
inline bool canRewind(std::FILE* stream) {
  struct _stat64 status {};
  return _fstat64(_fileno(stream), &status) == 0 && (status.st_mode & _S_IFMT) == _S_IFREG;
}

#else

#define PADWEAVE_MAIN main
using NativeChar = char;

inline std::FILE* openPath(const std::filesystem::path& path, Access access) {
  return std::fopen(path.c_str(), access == Access::Read ? "rb" : "wb");
}

// fseek reports its own failure on a stream that cannot be repositioned.
inline bool canRewind(std::FILE* /*stream*/) { return true; }

#endif

}  // namespace padweave
