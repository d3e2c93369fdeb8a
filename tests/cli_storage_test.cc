// What a file is kept on: devices, loop devices, partitions, file systems
// and images, followed down to the end, and refused where a result holds
// an input.
#include <sys/sysmacros.h>

#include "cli.hpp"

namespace padweave::test {
namespace {

// A block device stores bytes like a file, but has no type the path can
// show. It is known by the device it is, whichever node names it; a loop
// device also by the file behind it, and a device by the file systems it
// holds. Each is refused as the result where it is an input, and left as it
// was; as the result alone it is written from its first byte.
TEST(CommandLine, ABlockDeviceIsKnownByTheDeviceAndTheFileBehindIt) {
  if (kWindowsProgram) {
    GTEST_SKIP() << "needs a Linux loop device";
  }
  TestFolder folder;
  const fs::path image = folder.path() / "image";
  const Bytes imageBytes = pattern(64 << 10, 5);
  layOut(folder.path(), {file("image", imageBytes), file("data", kData), file("code", kCode)});
  const LoopDevice device(image);
  if (device.path().empty()) {
    GTEST_SKIP() << "no loop device can be made here: " << device.why();
  }
  const auto deviceHolds = [&] {
    std::ifstream in(device.path(), std::ios::binary);
    Bytes bytes(imageBytes.size(), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
  };
  // A second node for the same device, as mknod makes it.
  struct stat status {};
  ASSERT_EQ(stat(device.path().c_str(), &status), 0);
  ASSERT_EQ(mknod((folder.path() / "node").c_str(), S_IFBLK | 0600, status.st_rdev), 0);

  const std::string dev = device.path();
  const std::vector<std::string> refusedRuns[] = {
      {dev, "code", dev},        {dev, "code", "node"},  {"image", "code", dev},
      {"data", "image", dev},    {dev, "code", "image"}, {"data", dev, "image"},
      {"node", "code", "image"},
  };
  for (const std::vector<std::string>& args : refusedRuns) {
    SCOPED_TRACE(args[0] + " " + args[1] + " " + args[2]);
    const ToolRun run = runIn(folder.path(), args);
    EXPECT_EQ(run.out, kDataOk + kCodeOk + kResultFailed);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(bytesEqual(readFile(image), imageBytes));
    EXPECT_TRUE(bytesEqual(deviceHolds(), imageBytes));
  }

  // A loop device whose file cannot be asked for might be any input's.
  if (kCanInject) {
    const ToolRun unasked =
        runIn(folder.path(), {"data", "code", dev}, {}, failingToAsk(kAskLoopDevice, 1, EIO));
    EXPECT_EQ(unasked.out, kDataOk + kCodeOk + kResultFailed);
    EXPECT_TRUE(bytesEqual(deviceHolds(), imageBytes));
  }

  const ToolRun asResult = runIn(folder.path(), {"data", "code", dev});
  EXPECT_EQ(asResult.out, kAllOpen + kCompleted);
  EXPECT_EQ(asResult.err, "");
  EXPECT_TRUE(bytesEqual(deviceHolds(), xorCycle(kData, kCode) + imageBytes.substr(kData.size())));

  // A loop device with no file behind it holds nothing, and reads as empty:
  // one this case bound and let go, and found unbound still after the run.
  // Another user of loop devices may take its name meanwhile; then again.
  bool readUnbound = false;
  for (int attempt = 0; attempt < 5 && !readUnbound; ++attempt) {
    LoopDevice unbound(folder.path() / "image");
    const std::string name = unbound.path();
    ASSERT_FALSE(name.empty()) << unbound.why();
    unbound.detach();
    const ToolRun fromUnbound = runIn(folder.path(), {name, "code", "out"});
    if (std::system(("losetup " + quoted(name) + " >/dev/null 2>&1").c_str()) == 0) {
      continue;
    }
    EXPECT_EQ(fromUnbound.out, kAllOpen + kCompleted);
    EXPECT_EQ(readFile(folder.path() / "out"), "");
    readUnbound = true;
  }
  EXPECT_TRUE(readUnbound) << "every unbound loop device was taken by another user meanwhile";
}

// A block device given as the result is the run's alone while the run
// writes it: a file system on it cannot be mounted meanwhile. The run waits
// two seconds for its data; the mount is tried one second in.
TEST(CommandLine, ADeviceBeingWrittenCannotBeMounted) {
  if (kWindowsProgram) {
    GTEST_SKIP() << "needs a Linux loop device";
  }
  TestFolder folder;
  layOut(folder.path(), inputsAnd({directory("mnt")}));
  const fs::path image = folder.path() / "image";
  if (std::system(("truncate -s 8M " + quoted(image.string()) + " && mkfs.ext4 -q " +
                   quoted(image.string()) + " 2>/dev/null")
                      .c_str()) != 0) {
    GTEST_SKIP() << "no mkfs.ext4 here";
  }
  const LoopDevice device(image);
  if (device.path().empty()) {
    GTEST_SKIP() << "no loop device can be made here: " << device.why();
  }
  if (!canHide()) {
    GTEST_SKIP() << "no mount namespace can be made here: " << whyNoMountNamespace();
  }
  const std::string script =
      "cd " + quoted(folder.path().string()) + " || exit 99; { sleep 2; cat data; } | " + kPrefix +
      " " + quoted(kBinary.string()) + " /dev/stdin code " + quoted(device.path()) +
      " >../run 2>&1 & sleep 1; unshare -m sh -c 'mount -o ro \"$1\" mnt 2>/dev/null' sh " +
      quoted(device.path()) + " && echo mounted >../mount; wait";
  ASSERT_EQ(std::system(("timeout -k 5 20 sh -c " + quoted(script)).c_str()), 0);

  EXPECT_EQ(readFile(folder.path().parent_path() / "run"), kAllOpen + kCompleted);
  EXPECT_EQ(readFile(folder.path().parent_path() / "mount"), "");
  std::ifstream in(device.path(), std::ios::binary);
  Bytes start(kData.size(), '\0');
  in.read(start.data(), static_cast<std::streamsize>(start.size()));
  EXPECT_EQ(start, xorCycle(kData, kCode));
}

// A device that holds a file system holds every file on it, and every loop
// device over such a file: given as the result, it would be written over
// while that input is read. The file system is mounted read-only, in a mount
// namespace of the run's own, so that nothing but the program can change the
// device.
TEST(CommandLine, ADeviceThatHoldsAnInputsFileSystemIsRefused) {
  if (kWindowsProgram) {
    GTEST_SKIP() << "needs a Linux loop device";
  }
  TestFolder folder;
  const fs::path image = folder.path() / "image";
  fs::create_directory(folder.path() / "mnt");
  const std::string makeFileSystem = "truncate -s 8M " + quoted(image.string()) +
                                     " && mkfs.ext4 -q -d " + quoted(folder.path() / "mnt") + " " +
                                     quoted(image.string()) + " >/dev/null 2>&1";
  writeFile(folder.path() / "mnt" / "data", kData);
  writeFile(folder.path() / "mnt" / "inner", pattern(64 << 10, 20));
  if (std::system(makeFileSystem.c_str()) != 0) {
    GTEST_SKIP() << "no mkfs.ext4 here";
  }
  fs::remove(folder.path() / "mnt" / "data");
  fs::remove(folder.path() / "mnt" / "inner");
  writeFile(folder.path() / "code", kCode);
  const LoopDevice device(image);
  if (device.path().empty()) {
    GTEST_SKIP() << "no loop device can be made here: " << device.why();
  }
  if (!canHide()) {
    GTEST_SKIP() << "no mount namespace can be made here: " << whyNoMountNamespace();
  }
  const Bytes before = readFile(image);
  struct Case {
    const char* data;
    std::string around;  // after mounting, before the run
    std::string after;   // after the run
  };
  const Case cases[] = {
      {"mnt/data", ":", ":"},
      // A loop device over a file on the file system, as the data.
      {"inner", "inner=$(losetup -f --show -r mnt/inner) && ln -s \"$inner\" inner",
       "rm inner; losetup -d \"$inner\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    const ToolRun run = runIn(folder.path(), {c.data, "code", device.path()}, {},
                              {"", "unshare -m sh -c 'mount -o ro \"$1\" mnt && shift && " +
                                       c.around + " || exit 99; \"$@\"; status=$?; " + c.after +
                                       "; exit $status' sh " + quoted(device.path())});

    EXPECT_EQ(run.out, kDataOk + kCodeOk + kResultFailed);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(bytesEqual(readFile(image), before));
  }
}

// A master boot record with two partitions of 2 MiB, at 1 MiB and 3 MiB.
Bytes twoPartitionsOn(Bytes image) {
  const Bytes entries =
      "\0\0\0\0\x83\0\0\0\0\x08\0\0\0\x10\0\0"s  // from sector 2048, 4096 sectors
      "\0\0\0\0\x83\0\0\0\0\x18\0\0\0\x10\0\0"s  // from sector 6144, 4096 sectors
      + Bytes(32, '\0');                         // no third or fourth
  image.replace(446, entries.size(), entries);
  image.replace(510, 2, "\x55\xaa");
  return image;
}

// Files kept on other files and devices, however deep: a partition and its
// disk, an image and the files in the file system it holds, loop devices
// over loop devices, btrfs and its device. Each arrangement is made in the
// case's folder with links to its devices, used by runs that must be
// refused (leaving the data as it was) and runs that must convert, and
// taken apart again whatever happens. File systems are mounted where every
// process sees them and unmounted at the end.
TEST(CommandLine, WhatAFileIsKeptOnIsFollowedDownToItsDevices) {
  if (kWindowsProgram) {
    GTEST_SKIP() << "needs Linux loop devices and file systems";
  }
  struct Arrangement {
    const char* name;
    std::vector<Entry> before;
    std::string make;               // shell, in the folder; exits 77 where it cannot be made here
    std::string unmake;             // shell, in the folder, always run afterwards
    std::vector<std::string> kept;  // what every run must leave as it was
    // The three arguments, and where a fourth is given, what to put before
    // the program for that run instead of `around`.
    std::vector<std::vector<std::string>> refused;
    std::vector<std::vector<std::string>> converted;
    // qemu-user does not pass btrfs's query on to the system: there a file
    // on btrfs cannot be followed, and is refused.
    bool nativeOnly = false;
    std::string around = {};  // put before the program: another user, another namespace
  };
  // The program alone under `fault`, with standard output and error a pipe,
  // so that no file of theirs is asked about before the program's own.
  const auto alone = [](const Setting& fault) {
    return "sh -c '\"$@\" 2>&1 | cat' sh " + fault.wrapper;
  };
  const std::string makeFileSystems =
      "mkdir -p outer inner && echo deep >inner/deep && truncate -s 4M outer/inner.img && "
      "mkfs.ext4 -q -d inner outer/inner.img && head -c 100000 /dev/urandom >outer/secret && "
      "truncate -s 16M fs.img && mkfs.ext4 -q -d outer fs.img && rm -r outer inner || exit 77; ";
  // ext4 on a loop device over an image, readable by its owner alone, on
  // btrfs on another loop device; a secret on the ext4 open to all.
  const std::string ext4OnAnImageOnBtrfs =
      "truncate -s 64M btrfs.img && mkfs.btrfs -q --mixed btrfs.img >/dev/null 2>&1 || exit 77; "
      "outer=$(losetup -f --show btrfs.img) || exit 77; echo \"$outer\" >outer.name; "
      "mount \"$outer\" host || exit 77; truncate -s 8M host/fs.img && mkfs.ext4 -q host/fs.img "
      "|| exit 77; inner=$(losetup -f --show host/fs.img) || exit 77; echo \"$inner\" "
      ">inner.name; mount \"$inner\" mnt || exit 77; head -c 100000 /dev/urandom >mnt/secret && "
      "chmod 755 host && chmod 600 host/fs.img && chmod 777 mnt elsewhere && "
      "chmod 644 mnt/secret";
  // ext4 on a loop device attached in another mount namespace, through a
  // bind mount of real over alias there; here alias/fs.img is another file
  // of `decoySize`.
  const auto attachedElsewhere = [](const std::string& decoySize) {
    return "truncate -s 8M real/fs.img && mkfs.ext4 -q real/fs.img || exit 77; "
           "unshare -m --propagation private sh -c 'mount --bind real alias && "
           "losetup -f --show \"$PWD/alias/fs.img\" >device.name && exec sleep 600' & "
           "echo $! >sleeper.pid; for i in $(seq 100); do [ -s device.name ] && break; "
           "sleep 0.05; done; [ -s device.name ] || exit 77; truncate -s " +
           decoySize +
           " alias/fs.img && mount \"$(cat device.name)\" mnt && "
           "head -c 100000 /dev/urandom >mnt/secret";
  };
  const std::string unmakeAttachedElsewhere =
      "umount mnt; kill \"$(cat sleeper.pid)\"; losetup -d \"$(cat device.name)\"";
  const std::string unmakeExt4OnAnImageOnBtrfs =
      "umount mnt; losetup -d \"$(cat inner.name)\"; umount host; "
      "losetup -d \"$(cat outer.name)\"";
  const Arrangement arrangements[] = {
      {"two partitions on a loop device, the second with ext4 (read-only)",
       {file("disk.img", twoPartitionsOn(pattern(8 << 20, 21))), directory("mnt")},
       "disk=$(losetup -fP --show disk.img) || exit 77; echo \"$disk\" >disk.name; "
       "partx -a \"$disk\" 2>/dev/null; [ -b \"${disk}p2\" ] || exit 77; "
       "ln -s \"$disk\" disk && ln -s \"${disk}p1\" p1 && ln -s \"${disk}p2\" p2 && "
       "mkfs.ext4 -q p2 && mount p2 mnt && head -c 100000 /dev/urandom >mnt/secret && umount mnt "
       "&& "
       "mount -o ro p2 mnt || exit 77",
       "umount mnt; partx -d \"$(cat disk.name)\"; losetup -d \"$(cat disk.name)\"",
       {"mnt/secret"},
       {{"p1", "code", "disk"},
        {"disk", "code", "p1"},
        {"disk.img", "code", "p1"},
        {"p1", "code", "disk.img"},
        {"mnt/secret", "code", "disk"},
        {"mnt/secret", "code", "disk.img"}},
       {{"p2", "code", "p1"}, {"mnt/secret", "code", "p1"}}},
      // NTFS through FUSE on a block device (fuseblk).
      {"ntfs-3g on a loop device",
       {directory("mnt")},
       "truncate -s 16M ntfs.img && mkntfs -q -F -f ntfs.img >/dev/null 2>&1 || exit 77; "
       "device=$(losetup -f --show ntfs.img) || exit 77; echo \"$device\" >device.name; "
       "ntfs-3g \"$device\" mnt || exit 77; head -c 100000 /dev/urandom >mnt/secret && "
       "ln -s \"$device\" device",
       "umount mnt; losetup -d \"$(cat device.name)\"",
       {"mnt/secret"},
       {{"mnt/secret", "code", "device"}, {"mnt/secret", "code", "ntfs.img"}},
       {{"mnt/secret", "code", "mnt/out"}}},
      // A file of an overlay's lower layer, written through the overlay, is
      // copied up into the upper layer first: another file.
      {"an overlay over a folder",
       {directory("lower"), directory("upper"), directory("work"), directory("merged"),
        file("lower/secret", kLongData)},
       "mount -t overlay overlay -o lowerdir=lower,upperdir=upper,workdir=work merged || exit 77",
       "umount merged",
       {},
       {},
       {{"lower/secret", "code", "merged/secret"}}},
      // A file seen through an overlay is a lower layer's file until it is
      // first written, then its copy in the upper layer; each is refused as
      // the result where the other is an input. Writing a lower file
      // through the overlay copies it up and leaves it as it was.
      {"an overlay with its layers on one file system",
       {directory("lower"), directory("upper"), directory("work"), directory("merged"),
        file("lower/a", pattern(5000, 30)), file("lower/b", pattern(5000, 31)),
        file("lower/c", pattern(5000, 32)), file("lower/d", pattern(5000, 33)),
        file("lower/e", pattern(5000, 34))},
       "mount -t overlay overlay -o lowerdir=lower,upperdir=upper,workdir=work merged || exit 77; "
       "touch merged/c && head -c 5000 /dev/urandom >merged/n && printf 0123456789 >merged/x && "
       "printf 0123456789 >merged/y",
       "umount merged",
       {"lower/a", "lower/b", "upper/c", "upper/n", "lower/d", "lower/e"},
       {{"merged/a", "code", "lower/a"},
        {"merged/c", "code", "upper/c"},
        {"upper/c", "code", "merged/c"},
        {"merged/n", "code", "upper/n"},
        {"upper/n", "code", "merged/n"},
        {"merged/a", "merged/b", "lower/b"}},
       {{"lower/d", "code", "merged/d"},
        {"merged/e", "lower/e", "merged/new"},
        {"merged/a", "code", "merged/out"},
        {"merged/a", "code", "out"},
        // Two files of one size, made one after the other.
        {"merged/x", "code", "merged/y"}}},
      {"an overlay whose upper layer is on tmpfs",
       {directory("lower"), directory("top"), directory("merged"),
        file("lower/a", pattern(5000, 35)), file("lower/c", pattern(5000, 36)),
        file("lower/d", pattern(5000, 37))},
       "mount -t tmpfs none top || exit 77; mkdir top/upper top/work && mount -t overlay overlay "
       "-o lowerdir=lower,upperdir=top/upper,workdir=top/work merged || exit 77; touch merged/c",
       "umount merged; umount top",
       {"lower/a", "top/upper/c", "lower/d"},
       {{"merged/a", "code", "lower/a"},
        {"merged/c", "code", "top/upper/c"},
        {"top/upper/c", "code", "merged/c"}},
       {{"lower/d", "code", "merged/d"}}},
      // merged/z is b/z; c/z beneath it is hidden, and no input (were the
      // two of one size, made within one tick of the file system's clock,
      // they would show the same attributes, and be refused).
      {"an overlay of three lower layers, without an upper one",
       {directory("a"), directory("b"), directory("c"), directory("merged"),
        file("c/x", pattern(5000, 38)), file("b/y", pattern(5000, 39)),
        file("b/z", pattern(5000, 40)), file("c/z", pattern(4000, 41))},
       "mount -t overlay overlay -o lowerdir=a:b:c merged || exit 77",
       "umount merged",
       {"c/x", "b/y", "b/z"},
       {{"merged/x", "code", "c/x"}, {"merged/y", "code", "b/y"}, {"merged/z", "code", "b/z"}},
       {{"merged/x", "code", "out"}, {"merged/z", "code", "c/z"}}},
      {"one lower layer under two overlays",
       {directory("l"), directory("u1"), directory("w1"), directory("m1"), directory("u2"),
        directory("w2"), directory("m2"), file("l/a", pattern(5000, 42)),
        file("l/b", pattern(5000, 43))},
       "mount -t overlay overlay -o lowerdir=l,upperdir=u1,workdir=w1 m1 && "
       "mount -t overlay overlay -o lowerdir=l,upperdir=u2,workdir=w2 m2 || exit 77",
       "umount m2; umount m1",
       {"l/a", "l/b"},
       {{"m1/a", "code", "l/a"}, {"m2/a", "code", "l/a"}},
       {{"m1/b", "code", "m2/b"}}},
      // Opening m1/b for writing copies it up, and m2/b then reads that copy.
      {"an overlay over an overlay",
       {directory("l1"), directory("u1"), directory("w1"), directory("m1"), directory("u2"),
        directory("w2"), directory("m2"), file("l1/a", pattern(5000, 44)),
        file("l1/b", pattern(5000, 45)), file("l1/c", pattern(5000, 46))},
       "mount -t overlay overlay -o lowerdir=l1,upperdir=u1,workdir=w1 m1 && "
       "mount -t overlay overlay -o lowerdir=m1,upperdir=u2,workdir=w2 m2 || exit 77",
       "umount m2; umount m1",
       {"l1/a", "l1/b", "m1/b"},
       {{"m2/a", "code", "l1/a"}, {"m2/b", "code", "m1/b"}},
       {{"m2/c", "code", "out"}, {"l1/c", "code", "m2/c"}}},
      // A change of mode copies up only the metadata: merged/c still reads
      // lower/c, though it shows upper/c's attributes. A renamed folder is
      // redirected to its lower folder.
      {"an overlay with index, xino, metacopy and redirect_dir",
       {directory("lower"), directory("lower/dir"), directory("upper"), directory("work"),
        directory("merged"), file("lower/a", pattern(5000, 47)), file("lower/c", pattern(5000, 48)),
        file("lower/d", pattern(5000, 49)), file("lower/dir/f", pattern(5000, 50))},
       "mount -t overlay overlay -o lowerdir=lower,upperdir=upper,workdir=work,index=on,xino=on,"
       "metacopy=on,redirect_dir=on merged || exit 77; chmod 640 merged/c && "
       "mv merged/dir merged/moved",
       "umount merged",
       {"lower/a", "lower/c", "lower/d", "lower/dir/f"},
       {{"merged/a", "code", "lower/a"},
        {"merged/c", "code", "lower/c"},
        {"merged/c", "code", "upper/c"},
        {"merged/moved/f", "code", "lower/dir/f"}},
       {{"lower/d", "code", "merged/d"}}},
      // Without UUIDs in its handles, a lower file is still known: on any
      // file system, by its handle there.
      {"an overlay without UUIDs, over a lower layer on tmpfs",
       {directory("t"), directory("merged")},
       "mount -t tmpfs none t || exit 77; mkdir t/lower t/upper t/work && "
       "head -c 5000 /dev/urandom >t/lower/a && head -c 5000 /dev/urandom >t/lower/b && "
       "mount -t overlay overlay -o lowerdir=t/lower,upperdir=t/upper,workdir=t/work,"
       "uuid=off,metacopy=on merged || exit 77; chmod 600 merged/a",
       "umount merged; umount t",
       {"t/lower/a", "t/lower/b"},
       {{"merged/a", "code", "t/lower/a"}, {"merged/b", "code", "t/lower/b"}},
       {{"t/lower/b", "code", "merged/b"}}},
      // FUSE shows whatever its program serves: bindfs a folder's files,
      // with their attributes.
      {"a bindfs view of a folder",
       {directory("real"), directory("view"), file("real/a", pattern(5000, 51)),
        file("real/b", pattern(5000, 52))},
       "command -v bindfs >/dev/null && bindfs real view || exit 77",
       "fusermount -u view || umount view",
       {"real/a", "real/b"},
       {{"view/a", "code", "real/a"}, {"real/a", "code", "view/a"}},
       {{"view/b", "code", "out"}, {"real/b", "code", "view/new"}}},
      {"an image holding a file system that holds another",
       {directory("mnt"), directory("mnt2")},
       makeFileSystems +
           "outer=$(losetup -f --show fs.img) || exit 77; echo \"$outer\" >outer.name; "
           "mount \"$outer\" mnt || exit 77; inner=$(losetup -f --show mnt/inner.img) || exit 77; "
           "echo \"$inner\" >inner.name; mount \"$inner\" mnt2 || exit 77; "
           "stacked=$(losetup -f --show \"$outer\") || exit 77; echo \"$stacked\" >stacked.name; "
           "ln -s \"$outer\" outer && ln -s \"$inner\" inner && ln -s \"$stacked\" stacked",
       "losetup -d \"$(cat stacked.name)\"; umount mnt2; losetup -d \"$(cat inner.name)\"; "
       "umount mnt; losetup -d \"$(cat outer.name)\"",
       // The file systems are mounted for writing, and write their journals
       // into the images meanwhile: the files in them are what must stay.
       {"mnt/secret", "mnt2/deep"},
       {{"mnt/secret", "code", "fs.img"},
        {"fs.img", "code", "mnt/out"},
        {"mnt2/deep", "code", "outer"},
        {"mnt2/deep", "code", "mnt/inner.img"},
        {"mnt2/deep", "code", "fs.img"},
        {"outer", "code", "stacked"},
        {"stacked", "code", "outer"},
        {"fs.img", "code", "stacked"},
        {"mnt/secret", "code", "stacked"},
        // A mounted device is in use, whatever the inputs.
        {"code", "code", "outer"}},
       {{"mnt/secret", "code", "mnt/out"}, {"mnt2/deep", "code", "mnt/deep"}}},
      {"btrfs on a loop device",
       {directory("mnt"), directory("sub")},
       "truncate -s 64M btrfs.img && mkfs.btrfs -q --mixed btrfs.img >/dev/null 2>&1 || exit 77; "
       "device=$(losetup -f --show btrfs.img) || exit 77; echo \"$device\" >device.name; "
       "mount \"$device\" mnt || exit 77; btrfs -q subvolume create mnt/volume >/dev/null && "
       "head -c 100000 /dev/urandom >mnt/volume/secret && "
       "cp --reflink=always mnt/volume/secret mnt/volume/copy && "
       "btrfs -q subvolume snapshot mnt/volume mnt/snapshot >/dev/null && "
       "mount -o subvol=volume \"$device\" sub || exit 77; ln -s \"$device\" device",
       "umount sub; umount mnt; losetup -d \"$(cat device.name)\"",
       {"mnt/volume/secret"},
       {{"mnt/volume/secret", "code", "device"},
        {"mnt/volume/secret", "code", "btrfs.img"},
        {"mnt/volume/secret", "code", "sub/secret"},
        {"code", "code", "device"},
        // Where btrfs's devices cannot be told, they may be anything.
        {"mnt/volume/secret", "code", "btrfs.img", hiding("/sys/fs/btrfs") + " " + alone({})},
        {"mnt/volume/secret", "code", "btrfs.img", alone(failing("fstatfs", 1, EIO))},
        {"mnt/volume/secret", "code", "btrfs.img", alone(failingToAsk(kAskBtrfsDevices, 1, EIO))},
        {"mnt/volume/secret", "code", "btrfs.img", alone(failingToOpen("fs/btrfs/", 1, EIO))}},
       {{"mnt/volume/secret", "code", "mnt/volume/copy"},
        {"mnt/volume/secret", "code", "mnt/snapshot/secret"},
        {"mnt/volume/secret", "code", "mnt/out"}},
       true},
      // Without a device tree, a loop device is asked itself, through its
      // node; a device that cannot be asked may be kept on any file that is
      // not on it, and two files on it still convert into each other.
      {"ext4 on a loop device, without /sys",
       {directory("mnt")},
       ext4OnALoopDevice,
       unmountAndDetach,
       {"mnt/secret"},
       {{"mnt/secret", "code", "fs.img"},
        {"device", "code", "fs.img"},
        // The loop device asked, and failing to say.
        {"mnt/secret", "code", "fs.img",
         hiding("/sys") + " " + alone(failingToAsk(kAskLoopDevice, 1, EIO))}},
       {{"mnt/secret", "code", "mnt/out"}},
       false,
       hiding("/sys")},
      // Nothing can tell what the loop device is kept on: it might be kept
      // on the codebook beside it, or on standard output's file, were that
      // not a pipe.
      {"ext4 on a loop device, without /sys and the loop devices' nodes",
       {directory("mnt")},
       ext4OnALoopDevice + " && cp code mnt/code",
       unmountAndDetach,
       {"mnt/secret"},
       {{"mnt/secret", "code", "fs.img"}, {"mnt/secret", "code", "mnt/out"}},
       {{"mnt/secret", "mnt/code", "mnt/out"}},
       false,
       hiding("/sys /dev") + " sh -c '\"$@\" | cat' sh"},
      // A device in use is known without /proc too.
      {"ext4 on a loop device, without /proc",
       {directory("mnt")},
       ext4OnALoopDevice,
       unmountAndDetach,
       {"mnt/secret"},
       {{"code", "code", "device"}, {"mnt/secret", "code", "fs.img"}},
       {{"mnt/secret", "code", "mnt/out"}},
       false,
       hiding("/proc")},
      // The device itself knows its file, which no name reaches any more.
      {"ext4 on a loop device whose image was deleted",
       {directory("mnt")},
       ext4OnALoopDevice + " && rm fs.img",
       unmountAndDetach,
       {"mnt/secret"},
       {},
       {{"mnt/secret", "code", "mnt/out"}, {"mnt/secret", "code", "out"}}},
      // An ordinary user cannot open the loop device, nor read its image:
      // the image is reached by the path the device tree gives, believed
      // because it has the device's size.
      {"ext4 on a loop device, as a user who cannot read the image",
       {directory("mnt")},
       ext4OnALoopDevice + " && chmod 600 fs.img && chmod 777 mnt && chmod 644 mnt/secret",
       unmountAndDetach,
       {"mnt/secret"},
       {},
       {{"mnt/secret", "code", "mnt/out"}},
       false,
       kAsNobody},
      {"ext4 on a loop device, as a user who may write the image",
       {directory("mnt")},
       ext4OnALoopDevice + " && chmod 666 fs.img && chmod 644 mnt/secret",
       unmountAndDetach,
       {"mnt/secret"},
       {{"mnt/secret", "code", "fs.img"},
        // Behind a loop device whose use the user cannot tell.
        {"code", "code", "fs.img"},
        {"mnt/secret", "code", "fs.img",
         kAsNobody + " " + alone(failingToOpen("loop/backing_file", 1, EIO))}},
       {},
       false,
       kAsNobody},
      // The same, with the image on btrfs: the user's descriptor of the image
      // (O_PATH) cannot ask btrfs for its devices; the image's folder can.
      {"ext4 on a loop device over an image on btrfs, as a user who cannot read the image",
       {directory("host"), directory("mnt"), directory("elsewhere")},
       ext4OnAnImageOnBtrfs,
       unmakeExt4OnAnImageOnBtrfs,
       {"mnt/secret"},
       {},
       {{"mnt/secret", "code", "mnt/out"}, {"mnt/secret", "code", "elsewhere/out"}},
       true,
       kAsNobody},
      // The image on btrfs attached in another mount namespace, through a
      // bind mount of its folder there; here that path names another file
      // of its size, on another file system, which must not be taken to
      // tell what the image is kept on (standard output a pipe).
      {"ext4 on a loop device over an image on btrfs attached in another mount namespace",
       {directory("host"), directory("mnt"), directory("alias")},
       "truncate -s 64M btrfs.img && mkfs.btrfs -q --mixed btrfs.img >/dev/null 2>&1 || exit 77; "
       "outer=$(losetup -f --show btrfs.img) || exit 77; echo \"$outer\" >outer.name; "
       "mount \"$outer\" host || exit 77; truncate -s 8M host/fs.img && mkfs.ext4 -q host/fs.img "
       "|| exit 77; unshare -m --propagation private sh -c 'mount --bind host alias && "
       "losetup -f --show \"$PWD/alias/fs.img\" >inner.name && exec sleep 600' & "
       "echo $! >sleeper.pid; for i in $(seq 100); do [ -s inner.name ] && break; sleep 0.05; "
       "done; [ -s inner.name ] || exit 77; truncate -s 8M alias/fs.img && "
       "mount \"$(cat inner.name)\" mnt && head -c 100000 /dev/urandom >mnt/secret && "
       "cp code mnt/code",
       "umount mnt; kill \"$(cat sleeper.pid)\"; losetup -d \"$(cat inner.name)\"; umount host; "
       "losetup -d \"$(cat outer.name)\"",
       {"mnt/secret"},
       {{"mnt/secret", "code", "btrfs.img"}, {"btrfs.img", "code", "mnt/out"}},
       {{"mnt/secret", "mnt/code", "mnt/out"}},
       true,
       "sh -c '\"$@\" 2>&1 | cat' sh"},
      // The same user in group disk, who may open the loop device's node
      // (0660 root:disk, as Debian has it) though not read its image.
      {"ext4 on a loop device over an image on btrfs, as a user in group disk",
       {directory("host"), directory("mnt"), directory("elsewhere")},
       ext4OnAnImageOnBtrfs + " && stat -c '%a %g' \"$inner\" >inner.mode && " +
           "chgrp disk \"$inner\" && chmod 660 \"$inner\"",
       "read -r mode group <inner.mode && chgrp \"$group\" \"$(cat inner.name)\" && "
       "chmod \"$mode\" \"$(cat inner.name)\"; " +
           unmakeExt4OnAnImageOnBtrfs,
       {"mnt/secret"},
       {},
       {{"mnt/secret", "code", "mnt/out"}, {"mnt/secret", "code", "elsewhere/out"}},
       true,
       "setpriv --reuid=nobody --regid=nogroup --groups disk"},
      // The loop device was attached in another mount namespace, through a
      // path that here names another file: the kernel's numbers, not the
      // path, tell which file it is.
      {"ext4 on a loop device attached in another mount namespace",
       {directory("mnt"), directory("real"), directory("alias")},
       attachedElsewhere("4M"),
       unmakeAttachedElsewhere,
       {"mnt/secret"},
       {{"mnt/secret", "code", "real/fs.img"}},
       {{"mnt/secret", "code", "mnt/out"}}},
      // The same as an ordinary user, who cannot ask the device: a file at
      // the printed path larger than the device shows is not its file.
      {"ext4 on a loop device attached in another mount namespace, as a user, beside a larger file",
       {directory("mnt"), directory("real"), directory("alias")},
       attachedElsewhere("12M") + " && chmod 666 real/fs.img && chmod 644 mnt/secret",
       unmakeAttachedElsewhere,
       {"mnt/secret"},
       {{"mnt/secret", "code", "real/fs.img"}},
       {},
       false,
       // Standard output a pipe: a file elsewhere would be refused too.
       "sh -c '\"$@\" 2>&1 | cat' sh " + kAsNobody},
      // Two loop devices over one image: each is all of it.
      {"one image behind two loop devices",
       {file("img", pattern(64 << 10, 54))},
       "one=$(losetup -f --show img) && two=$(losetup -f --show img) || exit 77; "
       "echo \"$one $two\" >devices.name; ln -s \"$one\" one && ln -s \"$two\" two",
       "for d in $(cat devices.name); do losetup -d \"$d\"; done",
       {"img"},
       {{"one", "code", "two"}, {"two", "code", "one"}},
       {}},
      // The path /sys prints for the upper loop device's file is a device
      // node: an ordinary user follows it as the device it is, down to the
      // image.
      {"ext4 on a loop device over a loop device, as a user who may write the image",
       {directory("mnt")},
       "truncate -s 8M img && mkfs.ext4 -q img || exit 77; lower=$(losetup -f --show img) || "
       "exit 77; upper=$(losetup -f --show \"$lower\") || exit 77; echo \"$upper $lower\" "
       ">devices.name; mount \"$upper\" mnt || exit 77; head -c 100000 /dev/urandom >mnt/secret "
       "&& chmod 666 img && chmod 644 mnt/secret && chmod 777 mnt",
       "umount mnt; for d in $(cat devices.name); do losetup -d \"$d\"; done",
       {"mnt/secret"},
       {{"mnt/secret", "code", "img"}, {"img", "code", "mnt/out"}},
       {},
       false,
       kAsNobody},
      // Root in a /dev of its own where the loop device's name is a node of
      // another loop device: a node is used only where it is the device.
      {"ext4 on a loop device, from a root whose /dev names another device so",
       {directory("mnt"), file("idle.img", pattern(64 << 10, 55))},
       ext4OnALoopDevice + " && other=$(losetup -f --show idle.img) && echo \"$other\" "
                           ">other.name && stat -L -c '%Hr %Lr' \"$other\" >other.number",
       unmountAndDetach + "; losetup -d \"$(cat other.name)\"",
       {"mnt/secret"},
       {{"mnt/secret", "code", "fs.img"}},
       {},
       false,
       "sh -c '\"$@\" 2>&1 | cat' sh unshare -m --propagation private sh -c "
       "'mount -t tmpfs none /dev && mknod \"/dev/$(basename \"$(cat device.name)\")\" b "
       "$(cat other.number) && exec \"$@\"' sh"},
      // Without /proc, a free loop device as the result is claimed alone
      // through its own path.
      {"an idle loop device, without /proc",
       {file("idle.img", pattern(64 << 10, 56))},
       "idle=$(losetup -f --show idle.img) || exit 77; echo \"$idle\" >idle.name; "
       "ln -s \"$idle\" idle",
       "losetup -d \"$(cat idle.name)\"",
       {},
       {},
       {{"code", "code", "idle"}},
       false,
       hiding("/proc")},
      // A file behind a loop device in use is as busy as the device: its
      // mounted file system would be destroyed, whatever the run reads. One
      // behind a loop device that nothing holds is an ordinary file.
      {"an image behind a mounted loop device, and one behind an idle one",
       {directory("mnt"), file("idle.img", pattern(64 << 10, 53))},
       ext4OnALoopDevice + " && idle=$(losetup -f --show idle.img) && echo \"$idle\" >idle.name",
       unmountAndDetach + "; losetup -d \"$(cat idle.name)\"",
       {"mnt/secret"},
       {{"code", "code", "fs.img"}},
       {{"code", "code", "idle.img"}}},
      // Root in a container's own /dev, with the host's /sys bound in: the
      // path /sys prints for the loop device's file names another file of
      // the same size in there, and the image is reached by another name.
      // With no node of the device to ask, what it is kept on is unknown
      // (standard output a pipe, as a file elsewhere would be refused too).
      {"ext4 on a loop device, from a root whose /dev is its own",
       {directory("mnt"), directory("real"), directory("alias")},
       "truncate -s 8M real/fs.img decoy.img && mkfs.ext4 -q real/fs.img || exit 77; "
       "device=$(losetup -f --show \"$PWD/real/fs.img\") || exit 77; echo \"$device\" "
       ">device.name; "
       "mount \"$device\" mnt && head -c 100000 /dev/urandom >mnt/secret && cp code mnt/code && "
       "mount --bind real alias || exit 77",
       "umount alias; umount mnt; losetup -d \"$(cat device.name)\"",
       {"mnt/secret"},
       {{"mnt/secret", "code", "alias/fs.img"}},
       {{"mnt/secret", "mnt/code", "mnt/out"}},
       false,
       "sh -c '\"$@\" 2>&1 | cat' sh unshare -m --propagation private sh -c "
       "'mount -t tmpfs none /dev && mount --bind decoy.img real/fs.img && exec \"$@\"' sh"},
      {"btrfs over 8 loop devices",
       {directory("mnt")},
       "for i in 1 2 3 4 5 6 7 8; do truncate -s 64M b$i.img && "
       "losetup -f --show b$i.img >>devices.name || exit 77; done; "
       "mkfs.btrfs -q -f --mixed $(cat devices.name) >/dev/null 2>&1 || exit 77; "
       "btrfs -q device scan $(cat devices.name) && mount \"$(head -n 1 devices.name)\" mnt "
       "|| exit 77; head -c 100000 /dev/urandom >mnt/secret",
       "umount mnt; for d in $(cat devices.name); do losetup -d \"$d\"; done",
       {"mnt/secret"},
       {{"mnt/secret", "code", "b3.img"}, {"mnt/secret", "code", "b8.img"}},
       {{"mnt/secret", "code", "mnt/out"}},
       true},
  };
  std::string notMade;
  int made = 0;
  for (const Arrangement& a : arrangements) {
    SCOPED_TRACE(a.name);
    if (a.nativeOnly && !kPrefix.empty()) {
      notMade +=
          std::string(notMade.empty() ? "" : "; ") + a.name + " (not under a command prefix)";
      continue;
    }
    if (kSanitized && a.around == hiding("/proc")) {
      notMade += std::string(notMade.empty() ? "" : "; ") + a.name +
                 " (the sanitizers cannot run the program without /proc)";
      continue;
    }
    // Runs in a mount namespace of their own, where none can be made.
    std::string arounds = a.around;
    for (const auto& runs : {a.refused, a.converted}) {
      for (const std::vector<std::string>& run : runs) {
        arounds += run.size() > 3 ? run[3] : "";
      }
    }
    if (arounds.find("unshare -m") != std::string::npos && !canHide()) {
      notMade += std::string(notMade.empty() ? "" : "; ") + a.name +
                 " (no mount namespace: " + whyNoMountNamespace() + ")";
      continue;
    }
    TestFolder folder;
    std::vector<Entry> before = a.before;
    before.push_back(file("code", kCode));
    layOut(folder.path(), before);
    const Made stack(folder.path(), a.make, a.unmake);
    if (stack.cannotBeMade()) {
      notMade += std::string(notMade.empty() ? "" : "; ") + a.name + " (" + stack.why() + ")";
      continue;
    }
    ASSERT_TRUE(stack.made());
    ++made;

    std::vector<Bytes> keptBytes;
    for (const std::string& name : a.kept) {
      keptBytes.push_back(readFile(folder.path() / name));
    }
    const auto aroundOf = [&](const std::vector<std::string>& args) {
      return args.size() > 3 ? args[3] : a.around;
    };
    const auto argumentsOf = [](const std::vector<std::string>& args) {
      return std::vector<std::string>(args.begin(), args.begin() + 3);
    };
    const auto keptAsTheyWere = [&] {
      for (std::size_t i = 0; i < a.kept.size(); ++i) {
        EXPECT_TRUE(bytesEqual(readFile(folder.path() / a.kept[i]), keptBytes[i])) << a.kept[i];
      }
    };
    for (const std::vector<std::string>& args : a.refused) {
      SCOPED_TRACE(args[0] + " " + args[1] + " " + args[2] + " (" + aroundOf(args) + ")");
      const ToolRun run = runIn(folder.path(), argumentsOf(args), {}, {"", aroundOf(args)});
      EXPECT_EQ(run.out, kDataOk + kCodeOk + kResultFailed);
      EXPECT_EQ(run.err, "");
      keptAsTheyWere();
    }
    for (const std::vector<std::string>& args : a.converted) {
      SCOPED_TRACE(args[0] + " " + args[1] + " " + args[2] + " (" + aroundOf(args) + ")");
      const Bytes data = readFile(folder.path() / args[0]);
      const Bytes code = readFile(folder.path() / args[1]);
      const ToolRun run = runIn(folder.path(), argumentsOf(args), {}, {"", aroundOf(args)});
      EXPECT_EQ(run.out, kAllOpen + kCompleted);
      EXPECT_EQ(run.err, "");
      EXPECT_TRUE(bytesEqual(readFile(folder.path() / args[2]).substr(0, data.size()),
                             xorCycle(data, code)));
      keptAsTheyWere();
    }
  }
  if (made == 0) {
    GTEST_SKIP() << "none made here: " << notMade;
  }
  if (!notMade.empty()) {
    std::cout << "not made here: " << notMade << "\n";
  }
}

// A run needs little stack, as cat, cp and dd do: what it holds is kept
// apart from the stack, and the walk's names are sized for what they hold.
// At 64 KiB it converts, also a file on ext4 on a loop device, whose walk
// goes deepest, and without /sys, where the loop device is asked itself.
TEST(CommandLine, ARunNeedsLittleStack) {
  if (kWindowsProgram || kSanitized || !kPrefix.empty()) {
    GTEST_SKIP() << "the stack limit is the program's own only when it runs directly, "
                    "without sanitizers";
  }
  const std::string small = "sh -c 'ulimit -s 64 && exec \"$@\"' sh";
  TestFolder folder;
  layOut(folder.path(), inputsAnd({directory("mnt")}));
  const ToolRun plain = runIn(folder.path(), {"data", "code", "out"}, {}, {"", small});
  EXPECT_EQ(plain.out, kAllOpen + kCompleted);
  EXPECT_EQ(plain.status, 0);
  EXPECT_TRUE(bytesEqual(readFile(folder.path() / "out"), xorCycle(kData, kCode)));

  const Made stack(folder.path(), ext4OnALoopDevice, unmountAndDetach);
  if (!stack.made()) {
    GTEST_SKIP() << "no loop device and ext4 here: " << stack.why();
  }
  const Bytes secret = readFile(folder.path() / "mnt" / "secret");
  std::vector<std::string> arounds = {small};
  if (canHide()) {
    arounds.push_back(hiding("/sys") + " " + small);
  } else {
    std::cout << "not run here: without /sys (" << whyNoMountNamespace() << ")\n";
  }
  for (const std::string& around : arounds) {
    SCOPED_TRACE(around);
    const ToolRun deep = runIn(folder.path(), {"mnt/secret", "code", "deep"}, {}, {"", around});
    EXPECT_EQ(deep.out, kAllOpen + kCompleted);
    EXPECT_EQ(deep.status, 0);
    EXPECT_TRUE(bytesEqual(readFile(folder.path() / "deep"), xorCycle(secret, kCode)));
  }
}

// Console memory stores bytes: as the data and the result it is one device,
// and refused, whatever its minor number, even one that /dev/null's family
// has; /dev/null stores nothing, and is any file. Console memory is made in
// the case's folder for two such minors, its console held open so that it
// stays allocated; the consoles' bytes are not compared, as the kernel may
// print to them meanwhile. A result refused is never written.
TEST(CommandLine, ACharacterDeviceThatStoresBytesIsKnownByTheDevice) {
  if (kWindowsProgram) {
    GTEST_SKIP() << "needs Linux character devices";
  }
  constexpr unsigned kConsoleMajor = 4;
  constexpr unsigned kConsoleMemoryMajor = 7;
  int tried = 0;
  const auto refused = [&tried](const TestFolder& folder, const std::string& memory) {
    ++tried;
    const ToolRun run = runIn(folder.path(), {memory, "code", memory});
    EXPECT_EQ(run.out, kDataOk + kCodeOk + kResultFailed);
    EXPECT_EQ(run.err, "");
  };
  for (const unsigned minorNumber : {3U, 8U}) {
    SCOPED_TRACE("console " + std::to_string(minorNumber));
    TestFolder folder;
    layOut(folder.path(), {file("code", kCode)});
    const std::string console = (folder.path() / "tty").string();
    const std::string memory = (folder.path() / "vcs").string();
    if (mknod(console.c_str(), S_IFCHR | 0600, makedev(kConsoleMajor, minorNumber)) != 0 ||
        mknod(memory.c_str(), S_IFCHR | 0600, makedev(kConsoleMemoryMajor, minorNumber)) != 0) {
      continue;
    }
    const int held = open(console.c_str(), O_RDWR | O_NOCTTY);
    if (held < 0) {
      continue;
    }
    if (access(memory.c_str(), R_OK | W_OK) == 0) {
      refused(folder, "vcs");
    }
    close(held);
  }
  if (access("/dev/vcs1", R_OK | W_OK) == 0) {
    TestFolder folder;
    layOut(folder.path(), {file("code", kCode)});
    refused(folder, "/dev/vcs1");
  }
  if (tried == 0) {
    GTEST_SKIP() << "no console memory to use here (needs root and virtual consoles)";
  }
}

// A result on storage that takes more than it can hold, as a thin-provisioned
// device does: a loop device of 64 MiB over a file on a 4 MiB tmpfs. Every
// write succeeds into memory, and the write-back of all but the first 4 MiB
// fails after them. The run says so, rather than that the result is stored:
// whether the result is the device itself or a file on ext4 over it. Set up
// in a mount namespace of the run's own; the loop device is detached after.
// Under Wine, the file on ext4 alone, mounted where Wine's server sees it.
TEST(CommandLine, AResultOnADeviceWhoseWriteBackFailsIsNotCompleted) {
  if (!canHide()) {
    GTEST_SKIP() << "no mount namespace can be made here: " << whyNoMountNamespace();
  }
  constexpr int kNoThinDevice = 77;
  struct Case {
    const char* name;
    std::string onDevice;  // what is made on the device before the run
    const char* result;
    bool underWine;
  };
  const Case cases[] = {
      {"the device", "ln -s \"$device\" device", "device", false},
      {"a file on ext4 over it",
       "mkfs.ext4 -q -E lazy_itable_init=1,lazy_journal_init=1,nodiscard \"$device\" && "
       "mount \"$device\" mnt",
       "mnt/out", true},
  };
  const Bytes data = pattern(std::size_t{10} << 20, 16);
  for (const Case& c : cases) {
    if (kWindowsProgram && !c.underWine) {
      continue;
    }
    SCOPED_TRACE(c.name);
    TestFolder folder;
    layOut(folder.path(),
           {file("data", data), file("code", kCode), directory("thin"), directory("mnt")});
    const std::string thin =
        std::string(kWindowsProgram ? "" : "unshare -m ") +
        "sh -c 'mount -t tmpfs -o size=4m none thin && truncate -s 64M thin/image && "
        "device=$(losetup -f --show thin/image) || exit " +
        std::to_string(kNoThinDevice) + "; " + c.onDevice +
        " || { losetup -d \"$device\"; umount thin; exit " + std::to_string(kNoThinDevice) +
        "; }; \"$@\"; status=$?; umount mnt 2>/dev/null; rm -f device; "
        "losetup -d \"$device\"; umount thin; exit $status' sh";

    const ToolRun run = runIn(folder.path(), {"data", "code", c.result}, {}, {"", thin});
    if (run.status == kNoThinDevice) {
      GTEST_SKIP() << "no loop device or ext4 can be made here";
    }

    EXPECT_EQ(run.out, withPlatformLineEnds(kAllOpen + kResultWriteFailed));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(bytesEqual(readFile(folder.path() / "data"), data));
  }
}

// Two runs at once, each writing the other's input (`A code B` and
// `B code A`): the one that comes second finds the file held, and is refused
// before it empties anything, whichever of its files meets the other run.
// Two files whose 64-bit indexes differ only above the low 32 bits are two
// files: an overlay with xino=on numbers a lower layer's files with the top
// bit set, beside the upper layer's own numbers. A lower file and an upper
// one with the same number there convert into each other.
TEST(CommandLine, IndexesThatDifferOnlyInTheirHighBitsAreTwoFiles) {
  TestFolder folder;
  Mounts mounts(folder.path());
  if (!mounts.mount("-t tmpfs none", "lower") || !mounts.mount("-t tmpfs none", "upper")) {
    GTEST_SKIP() << "cannot mount a tmpfs here" << (geteuid() == 0 ? "" : " (needs root)");
  }
  // Enough lower files that one has the number the result gets above.
  for (int i = 0; i < 64; ++i) {
    writeFile(folder.path() / "lower" / ("data" + std::to_string(i)), kData);
  }
  fs::create_directories(folder.path() / "upper" / "files");
  fs::create_directories(folder.path() / "upper" / "work");
  writeFile(folder.path() / "code", kCode);
  const std::string layers = "lowerdir=" + (folder.path() / "lower").string() +
                             ",upperdir=" + (folder.path() / "upper" / "files").string() +
                             ",workdir=" + (folder.path() / "upper" / "work").string();
  if (!mounts.mount("-t overlay overlay -o " + quoted(layers + ",xino=on"), "merged")) {
    GTEST_SKIP() << "no overlay with xino here";
  }
  writeFile(folder.path() / "merged" / "out", "");
  struct stat result {};
  ASSERT_EQ(stat((folder.path() / "merged" / "out").c_str(), &result), 0);
  std::string data;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder.path() / "merged")) {
    struct stat status {};
    ASSERT_EQ(stat(entry.path().c_str(), &status), 0);
    if (status.st_ino != result.st_ino &&
        (status.st_ino & 0xffffffffU) == (result.st_ino & 0xffffffffU)) {
      data = "merged/" + entry.path().filename().string();
    }
  }
  if (data.empty()) {
    GTEST_SKIP() << "no two files here whose numbers differ only in their high bits";
  }

  const ToolRun run = runIn(folder.path(), {data, "code", "merged/out"});

  EXPECT_EQ(run.out, withPlatformLineEnds(kAllOpen + kCompleted));
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(bytesEqual(readFile(folder.path() / "merged" / "out"), xorCycle(kData, kCode)));
}

// An input refused is held all the same: the result, which could be what
// that input is kept on, is not emptied. Without /sys and the loop devices'
// nodes, the codebook on ext4 on a loop device is refused beside standard
// output's file, which the device might be kept on; the image given as the
// result is refused and left whole.
TEST(CommandLine, ARefusedInputKeepsWhatItMayBeKeptOnFromBeingEmptied) {
  if (kWindowsProgram) {
    GTEST_SKIP() << "needs a Linux loop device";
  }
  if (!canHide()) {
    GTEST_SKIP() << "no mount namespace can be made here: " << whyNoMountNamespace();
  }
  TestFolder folder;
  layOut(folder.path(), inputsAnd({directory("mnt")}));
  const Made stack(folder.path(), ext4OnALoopDevice + " && cp code mnt/code", unmountAndDetach);
  if (!stack.made()) {
    GTEST_SKIP() << "no loop device and ext4 here: " << stack.why();
  }
  const fs::path image = folder.path() / "fs.img";
  const std::uintmax_t size = fs::file_size(image);
  const Bytes bootBlock = readFile(image).substr(0, 1024);

  // With /dev hidden, so is /dev/shm, which a command prefix (valgrind)
  // may have been told to keep its files in.
  const ToolRun run = runIn(folder.path(), {"data", "mnt/code", "fs.img"}, {},
                            {">>log", hiding("/sys /dev") + " env TMPDIR=/tmp"});

  EXPECT_EQ(readFile(folder.path() / "log"), kDataOk + kCodeFailed);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(fs::file_size(image), size);
  EXPECT_EQ(readFile(image).substr(0, 1024), bootBlock);
}

}  // namespace
}  // namespace padweave::test
