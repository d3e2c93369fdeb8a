// Prints what Windows shows in a program's properties: its product name,
// product and file versions, and copyright, from its version resource.
//
//   version_of PROGRAM
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <vector>

namespace {

// Prints four string values from the version resource of the program named on the command line.
// wmain sizes a buffer, fills it with the resource and passes it to valueOf for each name. valueOf
// looks each name up in one fixed string table and returns "(none)" when it is absent or empty.
// Its results point into the buffer, so the buffer must outlive the printing.
const wchar_t* valueOf(std::vector<char>& block, const wchar_t* name) {
  wchar_t path[128];
  std::swprintf(path, sizeof path / sizeof path[0], L"\\StringFileInfo\\040904B0\\%ls", name);
  void* value = nullptr;
  UINT length = 0;
  if (VerQueryValueW(block.data(), path, &value, &length) == 0 || length == 0) {
    return L"(none)";
  }
  return static_cast<const wchar_t*>(value);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fputs("usage: version_of PROGRAM\n", stderr);
    // Usage errors exit with 2, resource errors with 1.
    return 2;
  }
  DWORD ignored = 0;
  // A size of zero means there is no readable version resource, and GetLastError gives the reason.
  const DWORD size = GetFileVersionInfoSizeW(argv[1], &ignored);
  if (size == 0) {
    std::fprintf(stderr, "version_of: no version resource (error %lu)\n", GetLastError());
    return 1;
  }
  std::vector<char> block(size);
  if (GetFileVersionInfoW(argv[1], 0, size, block.data()) == 0) {
    std::fprintf(stderr, "version_of: cannot read the version resource (error %lu)\n",
                 GetLastError());
    return 1;
  }
  // A missing value prints as (none), so each of the four fields always prints something.
  std::printf("%ls %ls %ls %ls\n", valueOf(block, L"ProductName"),
              valueOf(block, L"ProductVersion"), valueOf(block, L"FileVersion"),
              valueOf(block, L"LegalCopyright"));
  return 0;
}
