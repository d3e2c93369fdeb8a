// The system layer on Windows: KERNEL32 and the C runtime in msvcrt.dll.
//
// windows.h otherwise defines min and max as macros, which break std::min.
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
// For the 128-bit file ids of Windows 8 and later; older systems fall back
// to the 64-bit index.
#define _WIN32_WINNT 0x0602
#include <io.h>
#include <share.h>
#include <windows.h>

#include <cstring>

#include "platform.hpp"

namespace padweave {

using Kind = FileIdentity::Kind;

// Nothing to set up: Windows has neither SIGPIPE nor SIGXFSZ (a failed write
// returns an error), and the C runtime keeps descriptors 0 to 2 for the
// standard streams whether or not they are open.
bool setUpProcess() { return true; }

// Windows keeps share modes for each open: denying writes to others, no other
// run, nor any program, can write an input while it is read, or the result
// while it is written (another run's input open denies writing too, and
// fails against ours).
std::FILE* openForReading(const NativeChar* path) { return _wfsopen(path, L"rb", _SH_DENYWR); }

// Append mode is the one fopen mode that creates a missing file without
// emptying an existing one. Access to a new file is its folder's to give.
std::FILE* openForWritingKept(const NativeChar* path, const Withheld& /*withheld*/) {
  return _wfsopen(path, L"ab", _SH_DENYWR);
}

std::optional<FileIdentity> identifyGiven(int descriptor) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
  if (handle == INVALID_HANDLE_VALUE) {
    return std::nullopt;
  }
  FileIdentity identity;
  switch (GetFileType(handle)) {
    case FILE_TYPE_CHAR:
      identity.kind = Kind::CharacterDevice;
      return identity;
    case FILE_TYPE_PIPE: {
      // Each opening of a named pipe is a channel of its own, with no id to
      // compare. A pipe that has one (under Wine, a Unix FIFO) is known by
      // it, so that one FIFO is not taken as both inputs.
      identity.kind = Kind::Stream;
      FILE_ID_INFO id{};
      if (GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id) != 0) {
        std::uint64_t index = 0;
        std::uint64_t indexHigh = 0;
        std::memcpy(&index, id.FileId.Identifier, sizeof index);
        std::memcpy(&indexHigh, id.FileId.Identifier + sizeof index, sizeof indexHigh);
        identity.add({Storage::Kind::File, static_cast<std::uint32_t>(id.VolumeSerialNumber), index,
                      true, indexHigh});
      }
      return identity;
    }
    default:
      break;
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (GetFileInformationByHandle(handle, &information) != 0) {
    const bool directory = (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    identity.kind = directory ? Kind::Directory : Kind::Regular;
    // ReFS numbers its files with 128 bits, of which the index above holds
    // only some; where the file system tells the whole id, that is used. Its
    // low half is the index above on NTFS, so the two ways agree there.
    std::uint64_t index =
        std::uint64_t{information.nFileIndexHigh} << 32 | information.nFileIndexLow;
    std::uint64_t indexHigh = 0;
    FILE_ID_INFO id{};
    if (GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id) != 0) {
      std::memcpy(&index, id.FileId.Identifier, sizeof index);
      std::memcpy(&indexHigh, id.FileId.Identifier + sizeof index, sizeof indexHigh);
    }
    identity.add({Storage::Kind::File, information.dwVolumeSerialNumber, index, true, indexHigh});
    identity.add({Storage::Kind::BlockDevice, information.dwVolumeSerialNumber, 0, false});
    return identity;
  }
  // A raw volume (\\.\X:) has no file information, but the serial number of
  // the volume it is, which every file on it carries. A disk or a device the
  // system does not name (\\.\PhysicalDrive0) might hold any of them.
  identity.kind = Kind::Device;
  DWORD serial = 0;
  if (GetVolumeInformationByHandleW(handle, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0) !=
      0) {
    identity.add({Storage::Kind::BlockDevice, serial, 0, true});
  } else {
    identity.anyDevice = true;
  }
  return identity;
}

std::optional<FileIdentity> identify(std::FILE* stream) { return identifyGiven(_fileno(stream)); }

// A program on Windows is given the three standard handles, as the C
// runtime keeps them; what else it inherits it cannot list.
std::size_t givenDescriptors(Given* into, std::size_t room, bool& complete) {
  complete = true;
  std::size_t count = 0;
  for (int descriptor = 0; descriptor <= 2 && count < room; ++descriptor) {
    into[count++] = {descriptor, descriptor == 0, descriptor != 0};
  }
  return count;
}

// Writes in append mode go to the end, which once the file is empty is where
// the conversion starts.
bool startFromEmpty(std::FILE* stream, const FileIdentity& identity) {
  return identity.kind != Kind::Regular || _chsize(_fileno(stream), 0) == 0;
}

// The share modes of the opens claimed the file.
bool claim(std::FILE* /*stream*/, const NativeChar* /*path*/, Claim /*how*/,
           const FileIdentity& /*identity*/) {
  return true;
}

// Only a file or a volume on a disk is stored; flushing a pipe would wait
// for its reader instead, and a console cannot be flushed.
bool store(std::FILE* stream) {
  const int descriptor = _fileno(stream);
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
  return GetFileType(handle) != FILE_TYPE_DISK || _commit(descriptor) == 0;
}

// Windows shows no file through another's view: no identity records
// attributes to compare.
bool unchanged(std::FILE* /*stream*/, const FileIdentity& /*identity*/) { return true; }

// fseek on a pipe or a console is undefined here and may report success, so
// only a file on disk is taken to go back to its start.
bool canRewind(std::FILE* stream) {
  const std::optional<FileIdentity> identity = identify(stream);
  return identity && identity->kind == Kind::Regular;
}

}  // namespace padweave
