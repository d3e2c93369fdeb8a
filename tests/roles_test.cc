#include "roles.hpp"

#include <gtest/gtest.h>

namespace padweave {
namespace {

using Kind = FileIdentity::Kind;

FileIdentity regular(std::uint64_t volume, std::uint64_t index) {
  FileIdentity identity;
  identity.kind = Kind::Regular;
  identity.file = StoredFile{volume, index};
  identity.holder = volume;
  return identity;
}

FileIdentity stream(std::uint64_t volume, std::uint64_t index) {
  FileIdentity identity;
  identity.kind = Kind::Stream;
  identity.file = StoredFile{volume, index};
  return identity;
}

FileIdentity device(std::uint64_t number) {
  FileIdentity identity;
  identity.kind = Kind::Device;
  identity.device = number;
  return identity;
}

// A loop device: a device whose bytes are those of a file on another one.
FileIdentity loop(std::uint64_t number, const FileIdentity& file) {
  FileIdentity identity = device(number);
  identity.file = file.file;
  identity.holder = file.holder;
  return identity;
}

FileIdentity unnamedDevice() {
  FileIdentity identity;
  identity.kind = Kind::Device;
  identity.anyDevice = true;
  return identity;
}

FileIdentity characterDevice() { return {}; }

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

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, SameBytes,
    testing::Values(
        SameBytesCase{"OneFile", kFile, regular(8, 100), true},
        SameBytesCase{"AnotherFileOnTheVolume", kFile, regular(8, 101), false},
        SameBytesCase{"TheSameIndexOnAnotherVolume", kFile, regular(9, 100), false},
        SameBytesCase{"OnePipe", stream(12, 7), stream(12, 7), true},
        SameBytesCase{"TwoPipes", stream(12, 7), stream(12, 8), false},
        SameBytesCase{"OneDevice", device(0x700), device(0x700), true},
        SameBytesCase{"TwoDevices", device(0x700), device(0x701), false},
        SameBytesCase{"TheDeviceThatHoldsTheFile", device(8), kFile, true},
        SameBytesCase{"AnotherDevice", device(9), kFile, false},
        SameBytesCase{"ALoopDeviceAndTheFileBehindIt", loop(0x700, kFile), kFile, true},
        SameBytesCase{"ALoopDeviceAndTheDeviceUnderItsFile", loop(0x700, kFile), device(8), true},
        SameBytesCase{"ALoopDeviceAndAnotherFile", loop(0x700, kFile), regular(8, 101), false},
        SameBytesCase{"AnUnnamedDeviceAndAFile", unnamedDevice(), kFile, true},
        SameBytesCase{"AnUnnamedDeviceAndADevice", unnamedDevice(), device(9), true},
        SameBytesCase{"TwoUnnamedDevices", unnamedDevice(), unnamedDevice(), true},
        SameBytesCase{"AnUnnamedDeviceAndAPipe", unnamedDevice(), stream(12, 7), false},
        SameBytesCase{"CharacterDevices", characterDevice(), characterDevice(), false},
        SameBytesCase{"ACharacterDeviceAndAnUnnamedDevice", characterDevice(), unnamedDevice(), false}),
    [](const testing::TestParamInfo<SameBytesCase>& param) { return std::string(param.param.name); });
// clang-format on

}  // namespace
}  // namespace padweave
