// Appends a line to a file, opened as a program that logs into it would:
// for appending, sharing it with everyone. Exits 0 where it could, 1 where
// the file could not be opened so.
//
//   append_to FILE
#include <share.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: append_to FILE\n", stderr);
    return 2;
  }
  std::FILE* file = _fsopen(argv[1], "ab", _SH_DENYNO);
  if (file == nullptr) {
    return 1;
  }
  const bool written = std::fputs("appended\n", file) >= 0;
  return std::fclose(file) == 0 && written ? 0 : 1;
}
