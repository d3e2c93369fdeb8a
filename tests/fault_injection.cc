// Makes one call of the program under test fail, for the command-line tests:
// preloaded (LD_PRELOAD) into the program, it stands in front of the C
// library for the calls the program makes, and fails the Nth call of one of
// them with a chosen errno, as the system would. PADWEAVE_FAULT=CALL:N:ERRNO
// chooses it, for example fstat:4:5; without it every call goes through.
// PADWEAVE_FAULT=open:N:ERRNO:TEXT counts only the opens of paths that
// contain TEXT, so that a case can name the file whose open fails; for
// ioctl, TEXT is the request in hexadecimal (4c05 for LOOP_GET_STATUS64),
// so that a case can name the question that fails.
//
// A call's 64-bit twin (fstat64, open64, ...) counts as the same call: which
// one a program calls depends on its build, not on what it does. The headers
// that declare open, fcntl, fstat and the like are not included, so that
// their renaming of these functions for large files on 32-bit systems cannot
// rename the ones defined here; only pointers pass through, so the
// prototypes need no more than that. For the same reason the build's
// large-file setting is dropped here: it would rename fopen to fopen64 in the
// C library's own header.
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Fault {
  char call[32] = {};
  long nth = 0;
  int error = 0;
  char path[256] = {};
  long seen = 0;
};

Fault& fault() {
  static Fault chosen = [] {
    Fault parsed;
    const char* setting = std::getenv("PADWEAVE_FAULT");
    if (setting != nullptr) {
      std::sscanf(setting, "%31[^:]:%ld:%d:%255[^\n]", parsed.call, &parsed.nth, &parsed.error,
                  parsed.path);
    }
    return parsed;
  }();
  return chosen;
}

// Whether this call of `call`, on `path` where it takes one, is the one to
// fail; sets errno if it is.
bool failsNow(const char* call, const char* path = nullptr) {
  Fault& chosen = fault();
  if (std::strcmp(call, chosen.call) != 0 ||
      (chosen.path[0] != '\0' && (path == nullptr || std::strstr(path, chosen.path) == nullptr)) ||
      ++chosen.seen != chosen.nth) {
    return false;
  }
  errno = chosen.error;
  return true;
}

// An ioctl's request as TEXT names it.
const char* requestText(unsigned long request) {
  static char text[24];
  std::snprintf(text, sizeof text, "%lx", request);
  return text;
}

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// A stream whose read or write failed says so through ferror, as glibc
// keeps it.
void markFailed(std::FILE* stream) { stream->_flags |= _IO_ERR_SEEN; }

}  // namespace

// open, fcntl and ioctl take a third argument, if any, that is an int or a
// pointer; taken as a pointer, it passes on unchanged on every ABI the tests
// run on.
#define FAILS_WITH_VARIADIC(name, call, First, Second, path)           \
  extern "C" int name(First first, Second second, ...) {               \
    std::va_list arguments;                                            \
    va_start(arguments, second);                                       \
    void* third = va_arg(arguments, void*);                            \
    va_end(arguments);                                                 \
    if (failsNow(call, path)) {                                        \
      return -1;                                                       \
    }                                                                  \
    static const auto real = next<int (*)(First, Second, ...)>(#name); \
    return real(first, second, third);                                 \
  }
FAILS_WITH_VARIADIC(open, "open", const char*, int, first)
FAILS_WITH_VARIADIC(open64, "open", const char*, int, first)
FAILS_WITH_VARIADIC(fcntl, "fcntl", int, int, nullptr)
FAILS_WITH_VARIADIC(fcntl64, "fcntl", int, int, nullptr)
FAILS_WITH_VARIADIC(ioctl, "ioctl", int, unsigned long, requestText(second))

#define FAILS_WITH(type, name, call, failed, params, args) \
  extern "C" type name params {                            \
    if (failsNow(call)) {                                  \
      return failed;                                       \
    }                                                      \
    static const auto real = next<type(*) params>(#name);  \
    return real args;                                      \
  }
FAILS_WITH(int, fstat, "fstat", -1, (int descriptor, void* status), (descriptor, status))
FAILS_WITH(int, fstat64, "fstat", -1, (int descriptor, void* status), (descriptor, status))
FAILS_WITH(int, ftruncate, "ftruncate", -1, (int descriptor, long length), (descriptor, length))
FAILS_WITH(int, ftruncate64, "ftruncate", -1, (int descriptor, long long length),
           (descriptor, length))
FAILS_WITH(std::FILE*, fopen, "fopen", nullptr, (const char* path, const char* mode), (path, mode))
FAILS_WITH(std::FILE*, fopen64, "fopen", nullptr, (const char* path, const char* mode),
           (path, mode))
FAILS_WITH(int, fstatfs, "fstatfs", -1, (int descriptor, void* about), (descriptor, about))
FAILS_WITH(int, fstatfs64, "fstatfs", -1, (int descriptor, void* about), (descriptor, about))
FAILS_WITH(int, flock, "flock", -1, (int descriptor, int operation), (descriptor, operation))
FAILS_WITH(int, fdatasync, "fdatasync", -1, (int descriptor), (descriptor))
FAILS_WITH(int, fseek, "fseek", -1, (std::FILE * stream, long offset, int whence),
           (stream, offset, whence))

extern "C" std::size_t fread(void* buffer, std::size_t size, std::size_t count, std::FILE* stream) {
  if (failsNow("fread")) {
    markFailed(stream);
    return 0;
  }
  static const auto real =
      next<std::size_t (*)(void*, std::size_t, std::size_t, std::FILE*)>("fread");
  return real(buffer, size, count, stream);
}

extern "C" std::size_t fwrite(const void* buffer, std::size_t size, std::size_t count,
                              std::FILE* stream) {
  if (failsNow("fwrite")) {
    markFailed(stream);
    return 0;
  }
  static const auto real =
      next<std::size_t (*)(const void*, std::size_t, std::size_t, std::FILE*)>("fwrite");
  return real(buffer, size, count, stream);
}

extern "C" int fflush(std::FILE* stream) {
  if (failsNow("fflush")) {
    markFailed(stream);
    return EOF;
  }
  static const auto real = next<int (*)(std::FILE*)>("fflush");
  return real(stream);
}

// A failed fclose still releases the stream, as the C library's does.
extern "C" int fclose(std::FILE* stream) {
  static const auto real = next<int (*)(std::FILE*)>("fclose");
  const int closed = real(stream);
  return failsNow("fclose") ? EOF : closed;
}
