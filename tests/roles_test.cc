#include "roles.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace padweave {
namespace {

using Kind = FileIdentity::Kind;

Storage fileStorage(std::uint64_t volume, std::uint64_t index, bool whole) {
  return {Storage::Kind::File, volume, index, whole};
}

Storage deviceStorage(std::uint64_t number, bool whole) {
  return {Storage::Kind::BlockDevice, number, 0, whole};
}

// Adds what `under` is kept on, as parts, or as it is where `whole`.
FileIdentity keptOn(FileIdentity identity, const FileIdentity& under, bool whole = false) {
  for (std::size_t i = 0; i < under.storageCount; ++i) {
    Storage storage = under.storage[i];
    storage.whole = storage.whole && whole;
    identity.add(storage);
  }
  return identity;
}

FileIdentity regular(std::uint64_t volume, std::uint64_t index) {
  FileIdentity identity;
  identity.kind = Kind::Regular;
  identity.add(fileStorage(volume, index, true));
  identity.add(deviceStorage(volume, false));
  return identity;
}

FileIdentity stream(std::uint64_t volume, std::uint64_t index) {
  FileIdentity identity;
  identity.kind = Kind::Stream;
  identity.add(fileStorage(volume, index, true));
  return identity;
}

FileIdentity device(std::uint64_t number) {
  FileIdentity identity;
  identity.kind = Kind::Device;
  identity.add(deviceStorage(number, true));
  return identity;
}

// A loop device: a device whose bytes are all those of a file.
FileIdentity loop(std::uint64_t number, const FileIdentity& file) {
  return keptOn(device(number), file, true);
}

// A file on the file system of a device.
FileIdentity fileOn(std::uint64_t index, std::uint64_t number, const FileIdentity& onDevice) {
  return keptOn(regular(number, index), onDevice);
}

// A partition, a device-mapper or a RAID device over another.
FileIdentity partOf(std::uint64_t number, const FileIdentity& disk) {
  return keptOn(device(number), disk);
}

FileIdentity unnamedDevice() {
  FileIdentity identity;
  identity.kind = Kind::Device;
  identity.anyDevice = true;
  return identity;
}

// The identity with device `number` marked as not followed: what it is kept
// on is unknown.
FileIdentity unfollowed(FileIdentity identity, std::uint64_t number) {
  for (std::size_t i = 0; i < identity.storageCount; ++i) {
    if (identity.storage[i].kind == Storage::Kind::BlockDevice &&
        identity.storage[i].device == number) {
      identity.storage[i].unfollowed = true;
    }
  }
  return identity;
}

// The identity with its file's index given a high half.
FileIdentity withHighHalf(FileIdentity identity, std::uint64_t high) {
  identity.storage[0].indexHigh = high;
  return identity;
}

// The kernel's name of a file: its file system's UUID (0: told none) and
// its handle, as digests.
Storage handle(std::uint64_t uuid, std::uint64_t name) {
  return {Storage::Kind::Handle, uuid, name, true, name};
}

// The identity also known by the kernel's name `name`; where `origin`, the
// name of the lower file that a file seen through an overlay was made from.
FileIdentity named(FileIdentity identity, Storage name, bool origin = false) {
  name.origin = origin;
  identity.add(name);
  return identity;
}

Attributes attributes(std::uint64_t size, std::int64_t changed, bool hasBirth = true) {
  Attributes attributes;
  attributes.known = true;
  attributes.size = size;
  attributes.mode = 0100644;
  attributes.modified = 1000;
  attributes.changed = changed;
  attributes.changedNanoseconds = 5;
  attributes.hasBirth = hasBirth;
  attributes.born = changed;
  return attributes;
}

FileIdentity withAttributes(FileIdentity identity, const Attributes& shown) {
  identity.attributes = shown;
  return identity;
}

// A file seen through an overlay or FUSE, showing `shown`.
FileIdentity view(FileIdentity identity, const Attributes& shown) {
  identity.view = true;
  return withAttributes(std::move(identity), shown);
}

// A terminal or /dev/null: nothing kept anywhere.
FileIdentity characterDevice() { return {}; }

// A character device that stores bytes (console memory).
FileIdentity storingCharacterDevice(std::uint64_t number) {
  FileIdentity identity;
  identity.add({Storage::Kind::CharacterDevice, number, 0, true});
  return identity;
}

struct SameBytesCase {
  const char* name;
  FileIdentity a;
  FileIdentity b;
  bool same;
};

std::ostream& operator<<(std::ostream& out, const SameBytesCase& c) { return out << c.name; }

class SameBytes : public testing::TestWithParam<SameBytesCase> {};

// Either way round: which of the two was opened first does not matter.
TEST_P(SameBytes, TellsWhetherWritingOneChangesTheOther) {
  const SameBytesCase& c = GetParam();
  EXPECT_EQ(sameBytes(c.a, c.b), c.same);
  EXPECT_EQ(sameBytes(c.b, c.a), c.same);
}

const FileIdentity kFile = regular(8, 100);
// An image file on device 8, a loop device 0x700 over it, and a file system
// on that device with two files.
const FileIdentity kImage = regular(8, 200);
const FileIdentity kImageDevice = loop(0x700, kImage);
const FileIdentity kFileInImage = fileOn(12, 0x700, kImageDevice);
// A disk (itself a loop device) with two partitions.
const FileIdentity kDisk = loop(0x701, regular(8, 300));
const FileIdentity kPartition1 = partOf(0x10301, kDisk);
const FileIdentity kPartition2 = partOf(0x10302, kDisk);
// A file on a device that could not be followed (no device tree to ask),
// another file on it, and a file on a loop device over a file on it.
const FileIdentity kOnUnknown = unfollowed(regular(0x800, 1), 0x800);
const FileIdentity kBesideOnUnknown = unfollowed(regular(0x800, 2), 0x800);
const FileIdentity kAboveUnknown =
    fileOn(3, 0x704, loop(0x704, unfollowed(regular(0x800, 4), 0x800)));

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, SameBytes,
    testing::Values(
        SameBytesCase{"OneFile", kFile, regular(8, 100), true},
        SameBytesCase{"AnotherFileOnTheVolume", kFile, regular(8, 101), false},
        SameBytesCase{"TheSameIndexOnAnotherVolume", kFile, regular(9, 100), false},
        // ReFS numbers files with 128 bits: the high half tells them apart.
        SameBytesCase{"IndexesThatDifferInTheirHighHalf", withHighHalf(kFile, 1), withHighHalf(kFile, 2),
                      false},
        SameBytesCase{"IndexesThatAgreeInTheirHighHalf", withHighHalf(kFile, 1), withHighHalf(kFile, 1),
                      true},
        SameBytesCase{"OnePipe", stream(12, 7), stream(12, 7), true},
        SameBytesCase{"TwoPipes", stream(12, 7), stream(12, 8), false},
        SameBytesCase{"OneDevice", device(0x700), device(0x700), true},
        SameBytesCase{"TwoDevices", device(0x700), device(0x701), false},
        SameBytesCase{"TheDeviceThatHoldsTheFile", device(8), kFile, true},
        SameBytesCase{"AnotherDevice", device(9), kFile, false},
        SameBytesCase{"ALoopDeviceAndTheFileBehindIt", loop(0x700, kFile), kFile, true},
        SameBytesCase{"ALoopDeviceAndTheDeviceUnderItsFile", loop(0x700, kFile), device(8), true},
        SameBytesCase{"ALoopDeviceAndAnotherFile", loop(0x700, kFile), regular(8, 101), false},
        SameBytesCase{"TwoLoopDevicesOverOneFile", loop(0x700, kFile), loop(0x702, kFile), true},
        SameBytesCase{"ALoopDeviceOverALoopDeviceAndItsFile", loop(0x702, loop(0x700, kFile)), kFile,
                      true},
        SameBytesCase{"AFileInAnImageAndTheImage", kFileInImage, kImage, true},
        SameBytesCase{"AFileInAnImageAndItsDevice", kFileInImage, kImageDevice, true},
        SameBytesCase{"AFileInAnImageAndTheDeviceUnderTheImage", kFileInImage, device(8), true},
        SameBytesCase{"AFileInAnImageAndAnotherLoopDeviceOverIt", kFileInImage, loop(0x703, kImage), true},
        SameBytesCase{"TwoFilesInOneImage", kFileInImage, fileOn(13, 0x700, kImageDevice), false},
        SameBytesCase{"AFileInAnImageAndAFileBesideTheImage", kFileInImage, kFile, false},
        SameBytesCase{"APartitionAndItsDisk", kPartition1, kDisk, true},
        SameBytesCase{"APartitionAndTheFileBehindItsDisk", kPartition1, regular(8, 300), true},
        SameBytesCase{"TwoPartitionsOfOneDisk", kPartition1, kPartition2, false},
        SameBytesCase{"AFileOnAPartitionAndTheDisk", fileOn(5, 0x10301, kPartition1), kDisk, true},
        SameBytesCase{"AFileOnAPartitionAndTheOtherPartition", fileOn(5, 0x10301, kPartition1),
                      kPartition2, false},
        SameBytesCase{"TwoFilesOnOneFileSystem", regular(8, 100), regular(8, 101), false},
        SameBytesCase{"AnUnnamedDeviceAndAFile", unnamedDevice(), kFile, true},
        SameBytesCase{"AnUnnamedDeviceAndADevice", unnamedDevice(), device(9), true},
        SameBytesCase{"TwoUnnamedDevices", unnamedDevice(), unnamedDevice(), true},
        SameBytesCase{"AnUnnamedDeviceAndAPipe", unnamedDevice(), stream(12, 7), false},
        SameBytesCase{"CharacterDevices", characterDevice(), characterDevice(), false},
        SameBytesCase{"OneStoringCharacterDevice", storingCharacterDevice(0x701),
                      storingCharacterDevice(0x701), true},
        SameBytesCase{"TwoStoringCharacterDevices", storingCharacterDevice(0x701),
                      storingCharacterDevice(0x702), false},
        // Character and block devices are numbered apart.
        SameBytesCase{"ACharacterAndABlockDeviceOfOneNumber", storingCharacterDevice(0x701),
                      device(0x701), false},
        SameBytesCase{"ACharacterDeviceAndAnUnnamedDevice", characterDevice(), unnamedDevice(), false},
        // A device that could not be followed may be kept on any file or
        // device that is not itself kept on it.
        SameBytesCase{"AFileOnAnUnknownStackAndAFileElsewhere", kOnUnknown, kFile, true},
        SameBytesCase{"AFileOnAnUnknownStackAndADeviceElsewhere", kOnUnknown, device(9), true},
        SameBytesCase{"AFileOnAnUnknownStackAndTheDevice", kOnUnknown, device(0x800), true},
        SameBytesCase{"TwoFilesOnOneUnknownStack", kOnUnknown, kBesideOnUnknown, false},
        SameBytesCase{"AFileOnAnUnknownStackAndAFileAboveIt", kOnUnknown, kAboveUnknown, false},
        SameBytesCase{"AFileOnAnUnknownStackAndAPipe", kOnUnknown, stream(12, 7), false},
        SameBytesCase{"AFileOnAnUnknownStackAndATerminal", kOnUnknown, characterDevice(), false},
        SameBytesCase{"FilesOnTwoUnknownStacks", kOnUnknown, unfollowed(regular(0x801, 1), 0x801), true},
        // The kernel's name of a file is the same through every view of it.
        SameBytesCase{"AFileAndAnOverlaysViewOfIt", named(kFile, handle(5, 1)),
                      view(named(regular(0x30, 7), handle(5, 1), true), attributes(10, 1)), true},
        SameBytesCase{"AFileAndAViewOfAnother", named(kFile, handle(5, 1)),
                      view(named(regular(0x30, 7), handle(5, 2), true), attributes(10, 1)), false},
        SameBytesCase{"OneHandleOnTwoFileSystems", named(kFile, handle(5, 1)),
                      named(regular(0x30, 7), handle(6, 1)), false},
        SameBytesCase{"OneHandleOnAFileSystemWithoutAUuid", named(kFile, handle(5, 1)),
                      named(regular(0x30, 7), handle(0, 1)), true},
        // A view whose real file is not named shows that file's attributes.
        SameBytesCase{"AViewShowingTheAttributesOfAFile", withAttributes(kFile, attributes(10, 1)),
                      view(regular(0x30, 7), attributes(10, 1)), true},
        SameBytesCase{"AViewShowingOtherAttributes", withAttributes(kFile, attributes(10, 1)),
                      view(regular(0x30, 7), attributes(10, 2)), false},
        SameBytesCase{"AViewShowingAnotherSize", withAttributes(kFile, attributes(10, 1)),
                      view(regular(0x30, 7), attributes(11, 1)), false},
        SameBytesCase{"AViewThatShowsNoBirthTime", withAttributes(kFile, attributes(10, 1)),
                      view(regular(0x30, 7), attributes(10, 1, false)), true},
        SameBytesCase{"AViewAndAFileOfUnknownAttributes", kFile, view(regular(0x30, 7), Attributes{}),
                      false},
        SameBytesCase{"AnEmptyViewAndAnEmptyFile", withAttributes(kFile, attributes(0, 1)),
                      view(regular(0x30, 7), attributes(0, 1)), false},
        SameBytesCase{"TwoFilesOfEqualAttributesOnOneView", view(regular(0x30, 7), attributes(10, 1)),
                      view(regular(0x30, 8), attributes(10, 1)), false},
        SameBytesCase{"TwoViewsOfEqualAttributes", view(regular(0x30, 7), attributes(10, 1)),
                      view(regular(0x31, 7), attributes(10, 1)), true},
        SameBytesCase{"TwoFilesOfEqualAttributesWithoutAView", withAttributes(kFile, attributes(10, 1)),
                      withAttributes(regular(8, 101), attributes(10, 1)), false}),
    [](const testing::TestParamInfo<SameBytesCase>& param) { return std::string(param.param.name); });
// clang-format on

// Which two roles one open file may play, for a file that stores bytes (a
// regular file, a device) and for a pipe. Each row holds either way round.
struct ShareCase {
  Role a;
  Role b;
  bool stored;
  bool stream;
};

std::string roleName(Role role) {
  const char* const names[] = {"Data",           "Codebook",       "Result",
                               "StandardOutput", "HeldForReading", "HeldForWriting"};
  return names[static_cast<int>(role)];
}

std::ostream& operator<<(std::ostream& out, const ShareCase& c) {
  return out << roleName(c.a) << " and " << roleName(c.b);
}

class MayShare : public testing::TestWithParam<ShareCase> {};

TEST_P(MayShare, AllowsOnlyWhatNeitherRoleCanSpoil) {
  const ShareCase& c = GetParam();
  for (const Kind kind : {Kind::Regular, Kind::Device}) {
    EXPECT_EQ(mayShare(c.a, c.b, kind), c.stored);
    EXPECT_EQ(mayShare(c.b, c.a, kind), c.stored);
  }
  EXPECT_EQ(mayShare(c.a, c.b, Kind::Stream), c.stream);
  EXPECT_EQ(mayShare(c.b, c.a, Kind::Stream), c.stream);
}

constexpr Role kData = Role::Data;
constexpr Role kCode = Role::Codebook;
constexpr Role kResult = Role::Result;
constexpr Role kReader = Role::HeldForReading;
constexpr Role kOut = Role::StandardOutput;
constexpr Role kWriter = Role::HeldForWriting;

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, MayShare,
    testing::Values(
        //        roles              stored  stream
        ShareCase{kData, kCode,      true,   false},  // a pipe: each would take the other's bytes
        ShareCase{kData, kResult,    false,  false},  // emptied before it is read
        ShareCase{kCode, kResult,    false,  false},
        ShareCase{kData, kOut,       false,  false},  // read with the status lines in it
        ShareCase{kCode, kOut,       false,  false},
        ShareCase{kResult, kOut,     false,  false},  // the status lines mixed into it
        ShareCase{kData, kReader,    true,   true},   // how a pipe is given as the data
        ShareCase{kCode, kReader,    true,   true},
        ShareCase{kResult, kReader,  true,   false},  // a pipe only the tool would read
        ShareCase{kData, kWriter,    true,   false},  // a pipe only the tool would write
        ShareCase{kCode, kWriter,    true,   false},
        ShareCase{kResult, kWriter,  true,   true},   // the result goes where errors go
        ShareCase{kReader, kOut,     true,   false},
        ShareCase{kReader, kWriter,  true,   false},
        ShareCase{kOut, kWriter,     true,   true}),
    [](const testing::TestParamInfo<ShareCase>& param) {
      return roleName(param.param.a) + "And" + roleName(param.param.b);
    });
// clang-format on

// A run's open files: a file is admitted in a role against each one held
// that it shares bytes with, and only those.
struct AdmitCase {
  const char* name;
  std::vector<std::pair<Role, FileIdentity>> held;
  Role role;
  FileIdentity identity;
  bool admitted;
};

std::ostream& operator<<(std::ostream& out, const AdmitCase& c) { return out << c.name; }

class Admits : public testing::TestWithParam<AdmitCase> {};

TEST_P(Admits, ChecksTheNewFileAgainstEveryHeldOne) {
  const AdmitCase& c = GetParam();
  OpenFiles open;
  for (const auto& [role, identity] : c.held) {
    open.hold(role, identity);
  }
  EXPECT_EQ(open.admits(c.role, c.identity), c.admitted);
}

const FileIdentity kPipe = stream(12, 7);
const std::vector<std::pair<Role, FileIdentity>> kStandardStreams = {
    {kReader, characterDevice()}, {kOut, regular(8, 200)}, {kWriter, stream(12, 9)}};

std::vector<std::pair<Role, FileIdentity>> standardStreamsAnd(
    std::vector<std::pair<Role, FileIdentity>> more) {
  more.insert(more.begin(), kStandardStreams.begin(), kStandardStreams.end());
  return more;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, Admits,
    testing::Values(
        AdmitCase{"NothingHeld", {}, kResult, kFile, true},
        AdmitCase{"AnotherFile", standardStreamsAnd({{kData, kFile}}), kResult, regular(8, 101), true},
        AdmitCase{"TheDataAsTheCodebook", standardStreamsAnd({{kData, kFile}}), kCode, kFile, true},
        AdmitCase{"TheDataAsTheResult", standardStreamsAnd({{kData, kFile}}), kResult, kFile, false},
        AdmitCase{"TheCodebookAsTheResult", standardStreamsAnd({{kData, regular(8, 101)}, {kCode, kFile}}),
                  kResult, kFile, false},
        AdmitCase{"ADeviceHoldingTheData", standardStreamsAnd({{kData, kFile}}), kResult, device(8), false},
        AdmitCase{"StandardOutputsFileAsTheData", kStandardStreams, kData, regular(8, 200), false},
        AdmitCase{"StandardErrorsPipeAsTheData", kStandardStreams, kData, stream(12, 9), false},
        AdmitCase{"StandardErrorsPipeAsTheResult", kStandardStreams, kResult, stream(12, 9), true},
        AdmitCase{"StandardInputsPipeAsTheData", {{kReader, kPipe}}, kData, kPipe, true},
        AdmitCase{"StandardInputsPipeAsTheResult", {{kReader, kPipe}}, kResult, kPipe, false},
        AdmitCase{"ThePipeOfTheData", {{kReader, kPipe}, {kData, kPipe}}, kCode, kPipe, false},
        // A descriptor given open for reading and writing is held both ways.
        AdmitCase{"APipeGivenForReadingAndWritingAsTheData", {{kReader, kPipe}, {kWriter, kPipe}}, kData,
                  kPipe, false},
        AdmitCase{"APipeGivenForReadingAndWritingAsTheResult", {{kReader, kPipe}, {kWriter, kPipe}},
                  kResult, kPipe, false},
        AdmitCase{"ACharacterDeviceInEveryRole", standardStreamsAnd({{kData, characterDevice()}}),
                  kResult, characterDevice(), true},
        // Writing through an overlay copies the file up: its origin is not
        // written, but read by an input seen through the overlay.
        AdmitCase{"AnOverlayFileAsTheResultOverItsOrigin", {{kData, named(kFile, handle(5, 1))}}, kResult,
                  named(regular(0x30, 7), handle(5, 1), true), true},
        AdmitCase{"TheOriginOfTheDataAsTheResult", {{kData, named(regular(0x30, 7), handle(5, 1), true)}},
                  kResult, named(kFile, handle(5, 1)), false},
        AdmitCase{"TheOriginOfStandardOutputAsTheData", {{kOut, named(regular(0x30, 7), handle(5, 1), true)}},
                  kData, named(kFile, handle(5, 1)), true},
        AdmitCase{"AnUpperFileAsTheResultThroughTheOverlay", {{kData, named(kFile, handle(5, 1))}}, kResult,
                  named(regular(0x30, 7), handle(5, 1)), false}),
    [](const testing::TestParamInfo<AdmitCase>& param) { return std::string(param.param.name); });
// clang-format on

// Pipes given are held up to the documented number, counted apart from
// standard input, output and error; one more goes unseen, and then any pipe
// may be one whose other end only the run holds.
TEST(OpenFiles, HoldsTwoHundredAndFiftySixPipesBesideTheStandardOnes) {
  OpenFiles open;
  for (std::uint64_t i = 0; i < 3 + 256; ++i) {
    open.hold(kReader, stream(12, 100 + i));
    open.hold(kWriter, stream(12, 100 + i));
  }
  EXPECT_FALSE(open.admits(kData, stream(12, 100)));
  EXPECT_TRUE(open.admits(kData, kPipe));
  open.hold(kReader, stream(12, 99));
  EXPECT_FALSE(open.admits(kData, kPipe));
}

// Regular files and devices given are not held: the run neither reads nor
// writes through them, so they may share with any role.
TEST(OpenFiles, HoldsNoGivenFileThatIsNotAPipe) {
  OpenFiles open;
  for (std::uint64_t i = 0; i < 1000; ++i) {
    open.hold(kWriter, regular(8, 100 + i));
  }
  EXPECT_TRUE(open.admits(kData, regular(8, 100)));
  EXPECT_TRUE(open.admits(kData, kPipe));
}

// Where some descriptor the run was started with could not be held, any
// pipe may be one whose other end only the run holds.
TEST(OpenFiles, RefusesEveryPipeWhereADescriptorWentUnseen) {
  OpenFiles open;
  open.holdUnseen();
  EXPECT_FALSE(open.admits(kData, kPipe));
  EXPECT_TRUE(open.admits(kData, kFile));
}

}  // namespace
}  // namespace padweave
