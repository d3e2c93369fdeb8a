// Holds a file open as another program would, with the access and the share
// mode it is given, until its standard input ends: the arrangement explorer
// runs padweave.exe meanwhile. Prints "held" once the file is open, or
// "refused" where it could not be opened so.
//
//   hold_open FILE ACCESS SHARE
//
// ACCESS is r, w or rw; SHARE is what others may do meanwhile: any of r, w
// and d (delete), or - for nothing.
#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

DWORD accessOf(const char* letters) {
  DWORD access = 0;
  access |= std::strchr(letters, 'r') != nullptr ? GENERIC_READ : 0;
  access |= std::strchr(letters, 'w') != nullptr ? GENERIC_WRITE : 0;
  return access;
}

DWORD shareOf(const char* letters) {
  DWORD share = 0;
  share |= std::strchr(letters, 'r') != nullptr ? FILE_SHARE_READ : 0;
  share |= std::strchr(letters, 'w') != nullptr ? FILE_SHARE_WRITE : 0;
  share |= std::strchr(letters, 'd') != nullptr ? FILE_SHARE_DELETE : 0;
  return share;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: hold_open FILE ACCESS SHARE\n", stderr);
    return 2;
  }
  const HANDLE file = CreateFileA(argv[1], accessOf(argv[2]), shareOf(argv[3]), nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  std::puts(file == INVALID_HANDLE_VALUE ? "refused" : "held");
  std::fflush(stdout);
  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
  }
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
  }
  return 0;
}
