// Unit tests of how the system layer follows a block device down to what it
// is kept on, on device trees laid out in a temporary folder the way Linux
// shows them under /sys (this machine's kernel may have no device mapper or
// RAID, and partitions need root). Device numbers come from the range Linux
// leaves for local use, so that no real device is met on the way.
#include "platform.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace padweave {
namespace {

namespace fs = std::filesystem;

// A file of the tree and what it holds ("->" makes a symbolic link to it).
// A device is in the tree where its folder dev/block/M:m is.
using Node = std::pair<std::string, std::string>;

struct WalkCase {
  const char* name;
  std::vector<Node> tree;
  std::string device;  // where the walk starts, "major:minor"
  // What is found: "block 240:1 part", "file image whole", "block 7:200
  // whole unfollowed" (what it is kept on could not be told), ...
  std::vector<std::string> found;
  bool anyDevice;
  bool full = false;  // more than the identity holds: only how many are compared
  // A loop device ("7:200") with a node here that cannot be opened, as an
  // ordinary user finds /dev/loopN: the path the tree prints for its file
  // is then believed. Without one, there is no node of it here at all.
  std::string shutNode = {};
};

// Makes, for the walk, a node of `device` that is there but cannot be
// opened: on a tmpfs mounted nodev at `folder`, in a mount namespace of this
// process's own (which nothing else here needs), named by the device tree's
// uevent as /dev names it. Needs root; false where it cannot be made.
// Why this process has no mount namespace of its own whose mounts stay in
// it; empty where it has one, made at the first call.
const std::string& whyNoOwnNamespace() {
  static const std::string why = []() -> std::string {
    if (geteuid() != 0) {
      return "needs root";
    }
    if (unshare(CLONE_NEWNS) != 0) {
      return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    }
    // Fails where the root is no mount point (a chroot's).
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("making / private: ") + std::strerror(errno);
    }
    return {};
  }();
  return why;
}

bool layOutShutNode(const fs::path& folder, dev_t device, const fs::path& uevent) {
  fs::create_directories(folder);
  if (!whyNoOwnNamespace().empty() ||
      mount("none", folder.c_str(), "tmpfs", MS_NODEV, nullptr) != 0) {
    return false;
  }
  const fs::path node = folder / "loop";
  if (mknod(node.c_str(), S_IFBLK | 0600, device) != 0) {
    return false;
  }
  fs::create_directories(uevent.parent_path());
  std::ofstream(uevent) << "DEVNAME=.." << node.string() << "\n";
  return true;
}

std::ostream& operator<<(std::ostream& out, const WalkCase& c) { return out << c.name; }

class DeviceTree : public testing::TestWithParam<WalkCase> {};

std::string describe(const Storage& storage, const fs::path& image) {
  const std::string whole =
      std::string(storage.whole ? " whole" : " part") + (storage.unfollowed ? " unfollowed" : "");
  if (storage.kind == Storage::Kind::File) {
    struct stat status {};
    const bool isImage = stat(image.c_str(), &status) == 0 && status.st_ino == storage.index &&
                         status.st_dev == storage.device;
    return (isImage ? "file image" : "file other") + whole;
  }
  const auto device = static_cast<dev_t>(storage.device);
  return "block " + std::to_string(major(device)) + ":" + std::to_string(minor(device)) + whole;
}

TEST_P(DeviceTree, IsFollowedToWhatHoldsTheDevice) {
  const WalkCase& c = GetParam();
  const fs::path root = fs::temp_directory_path() / ("padweave-tree-" + std::to_string(getpid()));
  fs::remove_all(root);
  const fs::path image = root / "image";
  fs::create_directories(root / "sys");
  // Two sectors of the device tree's 512 bytes.
  std::ofstream(image) << std::string(1024, 'i');
  for (const auto& [path, content] : c.tree) {
    const fs::path at = root / "sys" / path;
    fs::create_directories(at.parent_path());
    if (content.rfind("->", 0) == 0) {
      fs::create_directory_symlink(content.substr(2), at);
    } else {
      std::string text = content;
      const std::size_t imagePlace = text.find("IMAGE");
      if (imagePlace != std::string::npos) {
        text.replace(imagePlace, 5, image.string());
      }
      std::ofstream(at) << text << "\n";
    }
  }
  const std::size_t colon = c.device.find(':');
  const auto number = [&](std::size_t from, std::size_t length) {
    return static_cast<unsigned int>(std::stoul(c.device.substr(from, length)));
  };
  const dev_t start = makedev(number(0, colon), number(colon + 1, std::string::npos));

  if (!c.shutNode.empty()) {
    const std::size_t split = c.shutNode.find(':');
    const dev_t loop = makedev(static_cast<unsigned int>(std::stoul(c.shutNode.substr(0, split))),
                               static_cast<unsigned int>(std::stoul(c.shutNode.substr(split + 1))));
    if (!layOutShutNode(root / "nodes", loop,
                        root / "sys" / "dev" / "block" / c.shutNode / "uevent")) {
      umount2((root / "nodes").c_str(), MNT_DETACH);
      fs::remove_all(root);
      GTEST_SKIP() << "no shut device node can be made here: "
                   << (whyNoOwnNamespace().empty() ? "mknod on a nodev tmpfs fails"
                                                   : whyNoOwnNamespace());
    }
  }

  FileIdentity identity;
  addBlockDevice(identity, start, -1, (root / "sys").c_str());
  umount2((root / "nodes").c_str(), MNT_DETACH);

  // The file behind a loop device is followed on to the real device of its
  // file system, which lies outside the tree: that one is left out. Devices
  // listed in a folder come in the folder's order, which is the file
  // system's: the lists are compared sorted.
  struct stat imageStatus {};
  ASSERT_EQ(stat(image.c_str(), &imageStatus), 0);
  const Storage outside{Storage::Kind::BlockDevice, imageStatus.st_dev, 0, false};
  std::vector<std::string> found;
  for (std::size_t i = 0; i < identity.storageCount; ++i) {
    if (!identity.storage[i].sameAs(outside)) {
      found.push_back(describe(identity.storage[i], image));
    }
  }
  std::vector<std::string> expected = c.found;
  std::sort(found.begin(), found.end());
  std::sort(expected.begin(), expected.end());
  if (c.full) {
    // Which of the devices found room depends on the folder's order.
    EXPECT_EQ(found.size(), 128U);
  } else {
    EXPECT_EQ(found, expected);
  }
  EXPECT_EQ(identity.anyDevice, c.anyDevice);
  fs::remove_all(root);
}

// A chain of device-mapper devices 245:0 over 245:1 over ... 245:n.
std::vector<Node> chainOf(int length) {
  std::vector<Node> tree;
  for (int i = 0; i < length; ++i) {
    const std::string at =
        "dev/block/245:" + std::to_string(i) + "/slaves/dm-" + std::to_string(i + 1) + "/dev";
    tree.push_back({at, "245:" + std::to_string(i + 1)});
  }
  tree.push_back({"dev/block/245:" + std::to_string(length) + "/size", "8"});
  return tree;
}

// One device over `count` others.
std::vector<Node> overMany(int count) {
  std::vector<Node> tree;
  for (int i = 0; i < count; ++i) {
    tree.push_back(
        {"dev/block/246:0/slaves/d" + std::to_string(i) + "/dev", "241:" + std::to_string(i)});
    tree.push_back({"dev/block/241:" + std::to_string(i) + "/size", "8"});
  }
  return tree;
}

std::vector<std::string> chainFound(int length) {
  std::vector<std::string> found = {"block 245:0 whole"};
  for (int i = 1; i <= length; ++i) {
    found.push_back("block 245:" + std::to_string(i) + " part");
  }
  return found;
}

std::vector<std::string> overManyFound(int count) {
  std::vector<std::string> found = {"block 246:0 whole"};
  for (int i = 0; i < count; ++i) {
    found.push_back("block 241:" + std::to_string(i) + " part");
  }
  return found;
}

// A loop device 7:200 with the image behind it, as the device tree shows one
// to a user who cannot open the device: its size in sectors, the offset and
// the size limit, and the path of its file.
std::vector<Node> loopOverImage(const std::string& sectors, const std::string& offset = "0",
                                const std::string& limit = "0",
                                const std::string& backing = "IMAGE") {
  return {{"dev/block/7:200/size", sectors},
          {"dev/block/7:200/loop/offset", offset},
          {"dev/block/7:200/loop/sizelimit", limit},
          {"dev/block/7:200/loop/backing_file", backing}};
}

std::vector<Node> with(std::vector<Node> tree, const std::vector<Node>& more) {
  tree.insert(tree.end(), more.begin(), more.end());
  return tree;
}

// The limits are the documented ones, written out: a stack 8 deep, 128
// things in all.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, DeviceTree,
    testing::Values(
        WalkCase{"ADeviceAlone", {{"dev/block/240:1/size", "8"}}, "240:1", {"block 240:1 whole"}, false},
        // No device tree, or one without this device: unknown, not alone.
        WalkCase{"ADeviceOutsideTheTree", {}, "240:1", {"block 240:1 whole unfollowed"}, false},
        // A device-mapper or RAID device lists the devices under it.
        WalkCase{"DevicesUnderAMappedDevice",
                 {{"dev/block/250:0/slaves/loop1/dev", "240:1"}, {"dev/block/250:0/slaves/loop2/dev", "240:2"},
                  {"dev/block/240:2/slaves/vdb/dev", "240:9"}, {"dev/block/240:1/size", "8"},
                  {"dev/block/240:9/size", "8"}},
                 "250:0", {"block 250:0 whole", "block 240:1 part", "block 240:2 part", "block 240:9 part"},
                 false},
        WalkCase{"ADeviceUnderAMappedDeviceOutsideTheTree",
                 {{"dev/block/250:0/slaves/loop1/dev", "240:1"}},
                 "250:0", {"block 250:0 whole", "block 240:1 part unfollowed"}, false},
        // A partition's disk is the folder above it, as the device's link
        // in dev/block leads there.
        WalkCase{"APartitionsDisk",
                 {{"devices/disk/dev", "240:4"}, {"devices/disk/disk1/partition", "1"},
                  {"devices/disk/disk1/dev", "259:7"}, {"dev/block/259:7", "->../../devices/disk/disk1"},
                  {"dev/block/240:4", "->../../devices/disk"}},
                 "259:7", {"block 259:7 whole", "block 240:4 part"}, false},
        // A loop device is all of the file behind it, where that file has
        // the size the device shows for it.
        WalkCase{"TheFileBehindALoopDevice", loopOverImage("2"), "7:200",
                 {"block 7:200 whole", "file image whole"}, false, false, "7:200"},
        WalkCase{"TheFileBehindALoopDeviceAtAnOffset", loopOverImage("1", "512"), "7:200",
                 {"block 7:200 whole", "file image whole"}, false, false, "7:200"},
        WalkCase{"TheFileBehindALoopDeviceWithASizeLimit", loopOverImage("1", "0", "512"), "7:200",
                 {"block 7:200 whole", "file image whole"}, false, false, "7:200"},
        // With no node of the device here (a container's own /dev), the path
        // may name another file of that size: nothing is believed.
        WalkCase{"TheFileBehindALoopDeviceWithNoNodeHere", loopOverImage("2"), "7:200",
                 {"block 7:200 whole unfollowed"}, false},
        // The path names another file than the one attached: in another
        // mount namespace, or after a rename over it.
        WalkCase{"APathToAFileOfAnotherSize", loopOverImage("3"), "7:200",
                 {"block 7:200 whole unfollowed"}, false, false, "7:200"},
        WalkCase{"ALoopDeviceWithNothingBehindIt", {{"dev/block/7:201/size", "0"}}, "7:201",
                 {"block 7:201 whole"}, false, false, "7:201"},
        WalkCase{"ALoopDeviceUnderAMappedDevice",
                 with(loopOverImage("2"), {{"dev/block/250:0/slaves/loop200/dev", "7:200"}}),
                 "250:0", {"block 250:0 whole", "block 7:200 part", "file image part"}, false, false, "7:200"},
        // Where the walk cannot go on, what the device is kept on is unknown.
        WalkCase{"ABackingFileThatWasDeleted", loopOverImage("2", "0", "0", "IMAGE.gone (deleted)"),
                 "7:200", {"block 7:200 whole unfollowed"}, false},
        WalkCase{"ALoopDeviceWithoutItsSize", {{"dev/block/7:200/loop/backing_file", "IMAGE"}}, "7:200",
                 {"block 7:200 whole unfollowed"}, false},
        WalkCase{"AnUnreadableDeviceNumber", {{"dev/block/250:0/slaves/x/dev", "not a number"}}, "250:0",
                 {"block 250:0 whole unfollowed"}, false},
        WalkCase{"APartitionWithoutItsDisk",
                 {{"devices/disk1/partition", "1"}, {"dev/block/259:7", "->../../devices/disk1"}}, "259:7",
                 {"block 259:7 whole unfollowed"}, false},
        WalkCase{"AsDeepAsFollowed", chainOf(8), "245:0", chainFound(8), false},
        WalkCase{"DeeperThanFollowed", chainOf(9), "245:0", chainFound(8), true},
        WalkCase{"AsManyAsTheIdentityHolds", overMany(127), "246:0", overManyFound(127), false},
        WalkCase{"MoreThanTheIdentityHolds", overMany(128), "246:0", {}, true, true}),
    [](const testing::TestParamInfo<WalkCase>& param) { return std::string(param.param.name); });
// clang-format on

// An overlay's handle for one of its files, as the kernel gives it: the
// real file system's UUID and the real file's own handle, behind a header.
// This one was given for a file of a lower layer on tmpfs.
const std::vector<unsigned char> kTmpfsUuid = {0x21, 0xe1, 0x81, 0xfe, 0x75, 0x59, 0x43, 0x26,
                                               0xa1, 0x02, 0xc3, 0xde, 0x9e, 0x7b, 0xf6, 0x48};
const std::vector<unsigned char> kTmpfsHandle = {0xe2, 0x16, 0x25, 0x33, 0x07, 0x00,
                                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
constexpr int kTmpfsHandleType = 1;
constexpr int kOverlayType = 0xf8;

// padding, version, magic, length, flags, type; UUID; the real handle.
std::vector<unsigned char> overlayHandle(unsigned char flags,
                                         const std::vector<unsigned char>& uuid) {
  const std::array<unsigned char, 8> header = {0, 0, 0, 0, 0xfb, 0x21, flags, kTmpfsHandleType};
  std::vector<unsigned char> bytes(header.size() + uuid.size() + kTmpfsHandle.size());
  std::copy(header.begin(), header.end(), bytes.begin());
  std::copy(uuid.begin(), uuid.end(), bytes.begin() + static_cast<std::ptrdiff_t>(header.size()));
  std::copy(kTmpfsHandle.begin(), kTmpfsHandle.end(),
            bytes.begin() + static_cast<std::ptrdiff_t>(header.size() + uuid.size()));
  return bytes;
}

struct OverlayHandleCase {
  const char* name;
  int type;
  std::vector<unsigned char> bytes;
  bool names;    // names a real file at all
  bool origin;   // the lower file it was made from, not an upper one
  bool anyUuid;  // a file system that told no UUID, which may be any
};

std::ostream& operator<<(std::ostream& out, const OverlayHandleCase& c) { return out << c.name; }

class OverlayHandle : public testing::TestWithParam<OverlayHandleCase> {};

// What the handle names is the kernel's name of the real file, as that file
// gives it itself; a name with no UUID matches the file on any file system,
// and a handle that is not an overlay's whole one names nothing.
TEST_P(OverlayHandle, NamesTheRealFileOrNothing) {
  const OverlayHandleCase& c = GetParam();
  Storage real{};
  ASSERT_EQ(realFileOfOverlayHandle(c.type, c.bytes.data(), c.bytes.size(), real), c.names);
  if (!c.names) {
    return;
  }
  const Storage own =
      kernelName(kTmpfsUuid.data(), kTmpfsHandleType, kTmpfsHandle.data(), kTmpfsHandle.size());
  EXPECT_TRUE(real.sameAs(own));
  EXPECT_EQ(real.origin, c.origin);
  EXPECT_EQ(real.device == 0, c.anyUuid);
  const std::vector<unsigned char> otherUuid(16, 0x5a);
  EXPECT_EQ(real.sameAs(kernelName(otherUuid.data(), kTmpfsHandleType, kTmpfsHandle.data(),
                                   kTmpfsHandle.size())),
            c.anyUuid);
  std::vector<unsigned char> otherHandle = kTmpfsHandle;
  otherHandle[0] ^= 1U;
  EXPECT_FALSE(real.sameAs(
      kernelName(kTmpfsUuid.data(), kTmpfsHandleType, otherHandle.data(), otherHandle.size())));
  EXPECT_FALSE(real.sameAs(kernelName(kTmpfsUuid.data(), kTmpfsHandleType + 1, kTmpfsHandle.data(),
                                      kTmpfsHandle.size())));
}

std::vector<unsigned char> cut(std::vector<unsigned char> bytes, std::size_t length) {
  bytes.resize(length);
  return bytes;
}

std::vector<unsigned char> changed(std::vector<unsigned char> bytes, std::size_t at,
                                   unsigned char value) {
  bytes[at] = value;
  return bytes;
}

const std::vector<unsigned char> kLower = overlayHandle(0, kTmpfsUuid);

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, OverlayHandle,
    testing::Values(
        OverlayHandleCase{"ALowerFile", kOverlayType, kLower, true, true, false},
        OverlayHandleCase{"AFileMadeInTheUpperLayer", kOverlayType, overlayHandle(4, kTmpfsUuid), true, false,
                          false},
        // An overlay mounted with uuid=off, or over a file system without one.
        OverlayHandleCase{"NoUuid", kOverlayType, overlayHandle(0, std::vector<unsigned char>(16, 0)), true,
                          true, true},
        // The unaligned form, as older kernels wrote it, has no padding.
        OverlayHandleCase{"Unaligned", 0xfb, std::vector<unsigned char>(kLower.begin() + 3, kLower.end()),
                          true, true, false},
        OverlayHandleCase{"CutShort", kOverlayType, cut(kLower, kLower.size() - 1), false, false, false},
        OverlayHandleCase{"OnlyAHeader", kOverlayType, cut(kLower, 3 + 21), false, false, false},
        OverlayHandleCase{"LongerThanItSays", kOverlayType, changed(kLower, 5, 0x22), false, false, false},
        OverlayHandleCase{"AnotherVersion", kOverlayType, changed(kLower, 3, 1), false, false, false},
        OverlayHandleCase{"AnotherMagic", kOverlayType, changed(kLower, 4, 0xfa), false, false, false},
        // A file system's own handle (a nested overlay, FUSE, tmpfs).
        OverlayHandleCase{"AForeignType", 0x81, kLower, false, false, false}),
    [](const testing::TestParamInfo<OverlayHandleCase>& param) { return std::string(param.param.name); });
// clang-format on

// An access ACL as the kernel gives it: version 2, then entries of a tag,
// permission bits and an id, little-endian.
struct AclCase {
  const char* name;
  std::vector<unsigned char> bytes;
  std::optional<std::uint32_t> owningGroup;
  bool namesOthers;
};

std::ostream& operator<<(std::ostream& out, const AclCase& c) { return out << c.name; }

class AccessAclBytes : public testing::TestWithParam<AclCase> {};

TEST_P(AccessAclBytes, TellTheOwningGroupsEntryAndWhetherOthersAreNamed) {
  const AclCase& c = GetParam();
  const std::optional<AccessAcl> acl = accessAcl(c.bytes.data(), c.bytes.size());
  EXPECT_EQ(acl ? acl->owningGroup : std::nullopt, c.owningGroup);
  EXPECT_EQ(acl && acl->namesOthers, c.namesOthers);
}

// user::rw-, user:1:r--, group::---, mask::r--, other::---
const std::vector<unsigned char> kGroupKeptOut = {
    2, 0, 0,   0,   1,   0,   6,  0, 255, 255, 255, 255, 2,   0,   4,  0, 1, 0, 0,   0,   4,   0,
    0, 0, 255, 255, 255, 255, 16, 0, 4,   0,   255, 255, 255, 255, 32, 0, 0, 0, 255, 255, 255, 255};

// user::rw-, group::r--, other::r--
const std::vector<unsigned char> kNoneNamed = {2,   0,   0, 0, 1,   0,   6,   0,   255, 255,
                                               255, 255, 4, 0, 4,   0,   255, 255, 255, 255,
                                               32,  0,   4, 0, 255, 255, 255, 255};

std::vector<unsigned char> withByte(std::vector<unsigned char> bytes, std::size_t at,
                                    unsigned char value) {
  bytes[at] = value;
  return bytes;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, AccessAclBytes,
    testing::Values(
        AclCase{"OwningGroupKeptOut", kGroupKeptOut, 0U, true},
        AclCase{"OwningGroupMayReadAndWrite", withByte(kGroupKeptOut, 22, 6), 6U, true},
        // Bits above rwx are not permissions.
        AclCase{"OnlyTheLowBitsArePermissions", withByte(kGroupKeptOut, 22, 0x0d), 5U, true},
        AclCase{"ANamedGroup", withByte(kGroupKeptOut, 12, 8), 0U, true},
        AclCase{"NoneNamed", kNoneNamed, 4U, false},
        AclCase{"NoOwningGroupEntry", std::vector<unsigned char>(kGroupKeptOut.begin(), kGroupKeptOut.begin() + 20),
                std::nullopt, true},
        AclCase{"CutInAnEntry", std::vector<unsigned char>(kGroupKeptOut.begin(), kGroupKeptOut.end() - 3),
                std::nullopt, false},
        AclCase{"AnotherVersion", withByte(kGroupKeptOut, 0, 1), std::nullopt, false},
        AclCase{"Empty", {}, std::nullopt, false}),
    [](const testing::TestParamInfo<AclCase>& param) { return std::string(param.param.name); });
// clang-format on

}  // namespace
}  // namespace padweave
