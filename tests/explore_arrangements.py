#!/usr/bin/env python3
"""Explores random arrangements of files, links, mounts, devices, pipes and
descriptors, runs the program once in each, and checks what it did against
what the arrangement's own construction says a sound run must do.

Each arrangement is built from blocks in a scratch folder: regular files,
hard links, symbolic links (also to a symbolic link), bind mounts of a file
or of its folder, FIFOs with a writer or a reader, loop devices over a file
(whole, at an offset, or partitioned), ext4 or btrfs (where its tools are)
made on a loop device or a partition and mounted, with files on it, and a
loop device over an image on that file system, the image sometimes deleted,
or attached in another mount namespace by a name that here reaches another
file or none; overlays of folders of files (one or two lower layers, an
upper layer beside them or on a tmpfs of its own, or none; files copied up
or made in the upper layer before the run; a second overlay over the same
lower folder, or one over the first) and bindfs views of a folder;
second nodes of a loop device or partition, made with mknod; folders for a
new result: plain, with a default ACL, or setgid of another group (a
dangling symbolic link may name the new file); inputs readable by their
owner alone, or by their group; standard output appended to one of the
files; descriptors inherited open for reading, writing or both, or many of
them on /dev/null; the run as root or as nobody, with or without /proc or
/sys; and beside it, sometimes, a second run converting meanwhile, held at
its data, a FIFO, until the first has ended. The three arguments are picked
among the names, the result also among the new ones.

Ground truth comes from what was built, never from the program: which names
reach which object, and which object is kept on which (a file on ext4 on a
partition of a loop device over an image). A file seen through an overlay or
bindfs is all of the file it shows; writing one that still shows a lower
layer's file writes a copy of it in the upper layer instead. Two objects
share bytes where one is all of something that the other is or is kept on.
From that and the rule
the README states, the model says which FAILURE line a sound run prints, or
that it converts; the check then compares the messages, the result's bytes,
and every other object's bytes, which must be as they were. A new result
must be readable by no user who cannot read each input that is a file
(tried as nobody and as a member of the group users).

Given a Windows program (.exe), it builds what Windows can express under
Wine instead: regular files, hard and symbolic links, names through a second
drive, D:, which is the scratch folder, and through a third, E:, over a
folder of it (what `subst` makes); another program (tests/hold_open.exe,
beside the program's tests) holding one of the files open in a share mode
of its choosing during the run, or a second run converting meanwhile, held
at its data, a FIFO, until the first has ended. Standard output stays the
explorer's pipe, as Wine cannot tell the file behind a standard handle.

A failing arrangement prints its seed, the shell commands that build it, and
what was expected and seen. Everything an arrangement makes is undone after
it, and its mounts are made in a mount namespace of the explorer's own, so
that they go with it even when it is killed. Needs root; exits 77 (skipped)
otherwise (the Windows program needs Wine alone).

    explore_arrangements.py --program PATH [--count N] [--seed S] [--random N]
    explore_arrangements.py --program PATH --only SEED
"""

import argparse
import os
import random
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

SKIPPED = 77
RUN_SECONDS = 10
FED = 500  # bytes a FIFO's writer feeds into it
MOST_READ = 1 << 25  # more than any file or device made here holds (images are 20 MiB)
# Whether mount namespaces whose mounts stay in them can be made here: not in
# a chroot whose root is no mount point. Without them, no run goes without
# /proc or /sys, and no loop device is attached in another namespace.
NAMESPACES = True
OK_DATA = "SUCCESS of accessing the Data File!"
FAIL_DATA = "FAILURE of accessing the Data File!"
OK_CODE = "SUCCESS of accessing the Codebook!"
FAIL_CODE = "FAILURE of accessing the Codebook!"
OK_RESULT = "SUCCESS of opening the Result File!"
FAIL_RESULT = "FAILURE of opening the Result File!"
COMPLETED = "Conversion is completed!"


class Thing:
    """Something that holds bytes, and what it is kept on.

    `parent` is the thing whose bytes hold this one's (a file's file system
    device, a loop device's file, a partition's disk); `whole` says that this
    thing is all of its parent (a loop device over a whole file)."""

    def __init__(self, kind, label, parent=None, whole=False, path=None):
        self.kind = kind  # disk (the scratch folder's), tmpfs, file, loop, part, btrfs, fifo,
        # null, or view: a file seen through an overlay or FUSE
        self.label = label
        self.parent = parent
        self.whole = whole
        self.path = path  # where its bytes are read for the check
        self.mounted = False  # a file system on it is mounted
        self.deleted = False  # a file no name reaches any more
        self.elsewhere = False  # a loop device's file, by a name that here reaches another or none
        self.layer = False  # a file of an overlay's layer, which is not to be changed
        # Of a view: the lower file an overlay names as the one it was made
        # from (the program takes it as read, even once copied up); whether
        # writing it copies it up; and whether it can be written at all.
        self.origin = None
        self.copied_on_write = False
        self.read_only = False
        self.new = False  # a name that reaches nothing yet, for the run to create

    def ancestors(self):
        thing, found = self, []
        while thing is not None:
            found.append(thing)
            thing = thing.parent
        return found

    def all_of(self):
        thing, found = self, [self]
        while thing.whole and thing.parent is not None:
            thing = thing.parent
            found.append(thing)
        return found

    def __repr__(self):
        return self.label


def meet(a, b, unfollowed=lambda thing, below: False):
    """Whether writing one of two things could change the other; and, as the
    README states its limit, where one is kept on a device of a kind that
    cannot be followed here (`unfollowed`, told the thing and the things it
    was reached from, the nearest last), and the other is a file or a
    device, which such a device could be kept on, and not known to be kept
    on it: the program knows what a thing is kept on only as far down as
    the first thing it cannot follow."""
    if a is None or b is None or a.kind == "null" or b.kind == "null":
        return False
    return (any(t in b.ancestors() for t in a.all_of()) or
            any(t in a.ancestors() for t in b.all_of()) or unknown_meets(a, b, unfollowed))


def unknown_meets(a, b, unfollowed):
    """The second half of `meet`: one of the two kept on a thing that
    cannot be followed, which the other is not known to be kept on."""
    if a is None or b is None or a.kind == "null" or b.kind == "null":
        return False

    def known(x):
        """What x is known to be kept on, and the thing not followed, if any.
        A view is known by the file it shows, never by where that is kept."""
        chain = x.ancestors()
        for i, t in enumerate(chain):
            if unfollowed(t, chain[:i]):
                return chain[:i + 1], t
            if t.kind == "view":
                return chain[:i + 1], None
        return chain, None

    for x, y in ((a, b), (b, a)):
        unknown = known(x)[1]
        if unknown and y.kind in ("file", "loop", "part", "view") and unknown not in known(y)[0]:
            return True
    return False


def in_use(device, things):
    """A block device that a mounted file system, or a mounted partition's,
    keeps busy."""
    return device.mounted or any(t.mounted for t in things
                                 if t.kind == "part" and t.parent is device)


class Arrangement:
    def __init__(self, rng, scratch, log):
        self.rng = rng
        self.scratch = scratch
        self.log = log
        self.things = []
        self.names = []  # (name, thing) as the program will be given them
        self.new_names = []  # (name, thing) of files not there yet, results only
        self.loops = []
        self.mounts = []
        self.counter = 0
        self.drive_e = None  # the folder that drive E: is, under Wine

    def sh(self, command):
        self.log.append(command)
        subprocess.run(["bash", "-c", command], cwd=self.scratch, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def out(self, command):
        self.log.append(command)
        return subprocess.run(["bash", "-c", command], cwd=self.scratch, check=True,
                              capture_output=True, text=True).stdout.strip()

    def fresh(self, stem):
        self.counter += 1
        return f"{stem}{self.counter}"

    def thing(self, *args, **kwargs):
        made = Thing(*args, **kwargs)
        self.things.append(made)
        return made

    def regular_file(self, folder, under, size=None, through=None):
        """A file of `size` bytes in `folder`, kept on `under`; written by
        the name it has in folder `through` where that is given (an
        overlay's, for a file of its upper layer)."""
        name = os.path.join(folder, self.fresh("f")) if folder else self.fresh("f")
        written = os.path.join(through, os.path.basename(name)) if through else name
        # No two files of one size: a view and another file of one size,
        # mode and times, made within one tick of the clock, are one to the
        # program.
        size = size if size is not None else self.rng.choice([1, 7, 300, 5000, 70000]) + self.counter
        self.sh(f"yes {shlex.quote(name)} | head -c {size} > {shlex.quote(written)}; "
                f"chmod 666 {shlex.quote(written)}")
        made = self.thing("file", name, under, path=os.path.join(self.scratch, name))
        self.names.append((name, made))
        return made

    def image_with_fs(self, folder, under, layout, fs):
        """An image file with a file system on it, ext4 or btrfs, attached to
        a loop device: over the whole image, at an offset, or as the first
        partition of its table; mounted, with files made on it. Returns the
        mount and what its files are kept on: the device for ext4, for btrfs
        the file system, which the program finds its devices for."""
        image = os.path.join(folder, self.fresh("disk")) + ".img" if folder else \
            self.fresh("disk") + ".img"
        # btrfs needs 16 MiB, also after the offset or the partition table.
        self.sh(f"truncate -s 20M {image} && chmod 666 {image}")
        image_thing = self.thing("file", image, under, path=os.path.join(self.scratch, image))
        self.names.append((image, image_thing))
        attach = f"losetup -f --show {{}} {image}"
        if self.rng.random() < 0.15 and NAMESPACES:
            # Attached in another mount namespace, where the image's folder
            # was bound over another: /sys prints the name it had there,
            # which here reaches nothing, or a smaller file.
            alias = self.fresh("alias")
            self.sh(f"mkdir {alias}")
            if self.rng.random() < 0.5:
                self.sh(f"truncate -s 1M {alias}/{os.path.basename(image)}")
            attach = (f"unshare -m --propagation private sh -c 'mount --bind ./{folder} {alias} "
                      f"&& losetup -f --show {{}} {alias}/{os.path.basename(image)}'")
            image_thing.elsewhere = True
        if layout == "partitioned":
            # One partition from sector 2048 to the end.
            self.partition_table(image, 2048, 20 * 2048 - 2048)
            loop = self.out(attach.format("-P"))
            self.attached(loop, image_thing)
            disk = self.thing("loop", loop, image_thing, whole=True, path=loop)
            self.names.append((loop, disk))
            holder = self.partitioned(loop, disk)
        else:
            offset = "-o 1048576" if layout == "offset" else ""
            loop = self.out(attach.format(offset))
            self.attached(loop, image_thing)
            holder = self.thing("loop", loop, image_thing, whole=(layout == "whole"), path=loop)
            self.names.append((loop, holder))
        mount = self.fresh("m")
        make = ("mkfs.btrfs -q -M -f" if fs == "btrfs" else
                "mkfs.ext4 -q -F -E nodiscard,lazy_itable_init=1")
        self.sh(f"{make} {holder.path} >/dev/null && mkdir {mount} && "
                f"mount {holder.path} {mount} && chmod 777 {mount}")
        self.mounts.append(mount)
        holder.mounted = True
        if fs == "btrfs":
            holder = self.thing("btrfs", f"btrfs on {holder.label}", holder)
        for _ in range(self.rng.randint(1, 2)):
            self.regular_file(mount, holder)
        if self.rng.random() < 0.15:
            # The image deleted, still attached and mounted.
            self.sh(f"rm {image}")
            self.names.remove((image, image_thing))
            image_thing.deleted = True
        return mount, holder

    def attached(self, loop, backing):
        """Notes loop device `loop`, attached over file `backing`. Where the
        path the device tree prints for that file reaches another file here,
        or none (a chroot's /sys prints the host's paths; a device attached
        in another mount namespace), the file is elsewhere: unknown by that
        path."""
        self.loops.append(loop)
        try:
            with open(f"/sys/block/{os.path.basename(loop)}/loop/backing_file") as f:
                shown = os.stat(f.read().rstrip("\n"))
            real = os.stat(backing.path)
            here = (shown.st_dev, shown.st_ino) == (real.st_dev, real.st_ino)
        except OSError:
            here = False
        if not here:
            backing.elsewhere = True

    def view(self, name, shown, **marks):
        made = self.thing("view", name, shown, whole=True, path=os.path.join(self.scratch, name))
        for mark, value in marks.items():
            setattr(made, mark, value)
        self.names.append((name, made))
        return made

    def layer_file(self, folder, under, through=None):
        made = self.regular_file(folder, under, through=through)
        made.layer = True
        return made

    def overlay(self, host):
        """An overlay of one or two lower folders of files, with an upper
        folder beside them or on a tmpfs of its own, or none (then two
        lower folders, as the kernel wants). Some files are copied up
        before the run, some made in the upper layer through the overlay;
        sometimes a second overlay over the same lower folders, or one over
        this one. The copies are made a tick of the clock after their lower
        files, so that the two show different times."""
        lowers = [self.fresh("lo") for _ in range(self.rng.choice([1, 2]))]
        upper_on = self.rng.choice(["host", "tmpfs", "none"])
        if upper_on == "none" and len(lowers) < 2:
            lowers.append(self.fresh("lo"))
        shown = {}
        for folder in lowers:
            self.sh(f"mkdir {folder}")
            for _ in range(self.rng.randint(1, 2)):
                lower = self.layer_file(folder, host)
                shown[os.path.basename(lower.label)] = lower

        def mount_over(lower_folders, stem):
            merged = self.fresh(stem)
            options = "lowerdir=" + ":".join(lower_folders)
            upper, upper_thing = None, None
            if upper_on != "none":
                top = self.fresh("top")
                self.sh(f"mkdir {top}")
                upper_thing = host
                if upper_on == "tmpfs":
                    self.sh(f"mount -t tmpfs none {top}")
                    self.mounts.append(top)
                    upper_thing = self.thing("tmpfs", f"the tmpfs at {top}")
                upper = f"{top}/upper"
                self.sh(f"mkdir {upper} {top}/work && chmod 777 {upper}")
                options += f",upperdir={upper},workdir={top}/work"
            self.sh(f"mkdir {merged} && mount -t overlay overlay -o {options} {merged}")
            self.mounts.append(merged)
            return merged, upper, upper_thing

        merged, upper, upper_thing = mount_over(lowers, "ov")
        views = {}
        for base, lower in shown.items():
            views[base] = self.view(f"{merged}/{base}", lower, origin=lower,
                                    copied_on_write=upper is not None, read_only=upper is None)
        if upper is not None:
            copied = [base for base in views if self.rng.random() < 0.3]
            if copied:
                self.sh("sleep 0.02; " + "; ".join(f"touch {merged}/{base}" for base in copied))
            for base in copied:
                copy = self.thing("file", f"{upper}/{base}", upper_thing,
                                  path=os.path.join(self.scratch, upper, base))
                copy.layer = True
                self.names.append((copy.label, copy))
                views[base].parent = copy
                views[base].copied_on_write = False
            if self.rng.random() < 0.5:
                # Made through the overlay, as its programs make files.
                made = self.layer_file(upper, upper_thing, through=merged)
                base = os.path.basename(made.label)
                views[base] = self.view(f"{merged}/{base}", made)
        if upper is not None and self.rng.random() < 0.3:
            second, _, _ = mount_over(lowers, "ov")
            for base, lower in shown.items():
                self.view(f"{second}/{base}", lower, origin=lower, copied_on_write=True)
        elif upper is not None and self.rng.random() < 0.3:
            # An overlay over this one: its handles name nothing real.
            above, _, _ = mount_over([merged], "ov")
            for base, below in views.items():
                self.view(f"{above}/{base}", below, copied_on_write=True)

    def bindfs(self, host):
        """A bindfs view of a folder of files, open to every user."""
        real, view = self.fresh("real"), self.fresh("bv")
        self.sh(f"mkdir {real} {view}")
        files = [self.layer_file(real, host) for _ in range(self.rng.randint(1, 2))]
        self.sh(f"bindfs -o allow_other {real} {view}")
        self.mounts.append(view)
        for made in files:
            self.view(f"{view}/{os.path.basename(made.label)}", made)

    def partition_table(self, image, start, count):
        """A DOS partition table in `image` with one partition of `count`
        sectors from sector `start`, the other three entries empty."""
        entry = struct.pack("<B3sB3sII", 0, b"\0\0\0", 0x83, b"\0\0\0", start, count) + bytes(48)
        table = "".join(f"\\x{b:02x}" for b in entry)
        self.sh(f"printf '{table}' | dd of={image} bs=1 seek=446 conv=notrunc status=none; "
                f"printf '\\x55\\xaa' | dd of={image} bs=1 seek=510 conv=notrunc status=none")

    def partitioned(self, loop, disk):
        """The first partition of loop device `loop`, once the kernel shows it."""
        self.sh(f"partx -u {loop} 2>/dev/null || true; udevadm settle 2>/dev/null || true; "
                f"for i in $(seq 50); do [ -b {loop}p1 ] && break; sleep 0.05; done")
        holder = self.thing("part", loop + "p1", disk, whole=False, path=loop + "p1")
        self.names.append((loop + "p1", holder))
        return holder

    def raw_loop(self, under):
        """A loop device over a plain file, whole, from an offset, or
        partitioned (no file system on any of them)."""
        layout = self.rng.choice(["whole", "offset", "partitioned"])
        size = 256 << 10 if layout == "partitioned" else self.rng.choice([4096, 70000])
        backing = self.regular_file("", under, size=size)
        offset = 512 if layout == "offset" else 0
        if layout == "partitioned":
            self.partition_table(backing.label, 64, (size >> 9) - 64)
        loop = self.out(f"losetup -f --show {'-P' if layout == 'partitioned' else ''} "
                        f"-o {offset} {backing.label}")
        self.attached(loop, backing)
        made = self.thing("loop", loop, backing, whole=(offset == 0), path=loop)
        self.names.append((loop, made))
        if layout == "partitioned":
            self.partitioned(loop, made)
        if self.rng.random() < 0.3:
            # Deleted, still attached: its file can no longer be claimed,
            # and the device's nodes are all that keep two runs apart.
            self.sh(f"rm {backing.label}")
            self.names.remove((backing.label, backing))
            backing.deleted = True

    def new_result_folder(self, host):
        """A folder where the run is to create its result: plain, with a
        default ACL (the owner, the owning group and others; or nobody named
        with a mask), or setgid of the group users; open to every user.
        Sometimes a dangling symbolic link names the new file."""
        folder = self.fresh("new")
        kind = self.rng.choice(["plain", "acl", "named", "setgid"])
        self.sh(f"mkdir -m 777 {folder}")
        if kind == "setgid":
            self.sh(f"chgrp users {folder} && chmod 2777 {folder}")
        elif kind != "plain":
            # The default ACL written as its extended attribute, so that no
            # ACL tools are needed: version 2, then (tag, permissions, id).
            entries = ([(0x01, 6, -1), (0x04, 4, -1), (0x20, 4, -1)] if kind == "acl" else
                       [(0x01, 6, -1), (0x02, 4, 65534), (0x04, 0, -1), (0x10, 4, -1),
                        (0x20, 0, -1)])
            acl = struct.pack("<I", 2) + b"".join(struct.pack("<HHI", tag, perm, ident & 0xffffffff)
                                                  for tag, perm, ident in entries)
            self.log.append(f"setfacl -d -m {'u::rw,g::r,o::r' if kind == 'acl' else 'u::rw,u:nobody:r,g::-,m::r,o::-'} {folder}")
            os.setxattr(os.path.join(self.scratch, folder), "system.posix_acl_default", acl)
        name = os.path.join(folder, self.fresh("r"))
        made = self.thing("file", name, host, path=os.path.join(self.scratch, name))
        made.new = True
        self.new_names.append((name, made))
        if self.rng.random() < 0.3:
            link = self.fresh("s")
            self.sh(f"ln -s {name} {link}")
            self.new_names.append((link, made))

    def other_names(self):
        """Second names for what is there: hard links, symbolic links (also
        to a symbolic link), bind mounts of a file or of its folder, second
        nodes of a device, and /dev/fd names that the run is given."""
        for name, thing in list(self.names):
            if thing.kind in ("loop", "part") and name.startswith("/dev/") and \
                    self.rng.random() < 0.5:
                # Another node of the device, as a chroot's /dev has one.
                link = self.fresh("n")
                self.sh(f"mknod -m 600 {link} b $(stat -L -c '%Hr %Lr' {name})")
                self.names.append((link, thing))
            if self.rng.random() < 0.5:
                continue
            how = self.rng.choice(["hard", "sym", "symsym", "bind", "folder"])
            # An overlay's layers are not to be changed while it is mounted.
            if thing.layer and how in ("hard", "bind", "folder"):
                continue
            if how == "hard" and thing.kind == "file":
                link = os.path.join(os.path.dirname(name), self.fresh("h"))
                self.sh(f"ln {name} {link}")
            elif how in ("sym", "symsym"):
                link = self.fresh("s")
                self.sh(f"ln -s {name} {link}")
                if how == "symsym":
                    again = self.fresh("s")
                    self.sh(f"ln -s {link} {again}")
                    link = again
            elif how == "bind" and thing.kind == "file":
                link = self.fresh("b")
                self.sh(f"touch {link} && mount --bind {name} {link}")
                self.mounts.append(link)
            elif how == "folder" and thing.kind == "file" and os.path.dirname(name):
                folder = self.fresh("d")
                self.sh(f"mkdir {folder} && mount --bind {os.path.dirname(name)} {folder}")
                self.mounts.append(folder)
                link = os.path.join(folder, os.path.basename(name))
            else:
                continue
            self.names.append((link, thing))

    def drive_over(self, folder):
        """Drive E: over a folder of drive D:, as `subst E: D:\\folder` makes
        one. Wine's subst is a stub: a drive of Wine's is a link in its
        dosdevices folder, and so is this one."""
        self.log.append(f'ln -sfn "$PWD/{folder}" "$WINEPREFIX/dosdevices/e:"')
        os.symlink(os.path.join(self.scratch, folder),
                   os.path.join(os.environ["WINEPREFIX"], "dosdevices", "e:"))
        self.drive_e = folder

    def windows_names(self):
        """What Windows can express under Wine: hard links, symbolic links,
        and each name also through drive D:, which is the scratch folder,
        beside the Unix root's Z: that relative names go through, and through
        drive E: where it is a folder of D:."""
        for name, thing in list(self.names):
            how = self.rng.choice(["hard", "sym", "none"])
            if how == "hard":
                link = self.fresh("h")
                self.sh(f"ln {name} {link}")
                self.names.append((link, thing))
            elif how == "sym":
                link = self.fresh("s")
                self.sh(f"ln -s {name} {link}")
                self.names.append((link, thing))
        for name, thing in list(self.names):
            if self.rng.random() < 0.4:
                self.names.append(("D:\\" + name.replace("/", "\\"), thing))
            if self.drive_e and name.startswith(self.drive_e + "/") and self.rng.random() < 0.5:
                self.names.append(("E:\\" + name[len(self.drive_e) + 1:], thing))

    def undo(self):
        # A helper still waiting to open a FIFO, at either end, is let go.
        for thing in self.things:
            if thing.kind == "fifo":
                try:
                    os.close(os.open(os.path.join(self.scratch, thing.label),
                                     os.O_RDWR | os.O_NONBLOCK))
                except OSError:
                    pass
        for mount in reversed(self.mounts):
            path = os.path.join(self.scratch, mount)
            if subprocess.run(["umount", path], stderr=subprocess.DEVNULL).returncode:
                subprocess.run(["umount", "-l", path], stderr=subprocess.DEVNULL)
        for loop in reversed(self.loops):
            subprocess.run(["losetup", "-d", loop], stderr=subprocess.DEVNULL)


def build(a, host, wine, btrfs, views):
    rng = a.rng
    host_thing = a.thing(host, "the scratch folder's file system")
    for _ in range(rng.randint(1, 3)):
        a.regular_file("", host_thing)
    if wine:
        if rng.random() < 0.4:
            folder = a.fresh("sub")
            a.sh(f"mkdir {folder}")
            for _ in range(rng.randint(1, 2)):
                a.regular_file(folder, host_thing)
            a.drive_over(folder)
        a.windows_names()
        return
    if rng.random() < 0.6:
        layout = rng.choice(["whole", "offset", "partitioned"])
        fs = "btrfs" if btrfs and rng.random() < 0.3 else "ext4"
        mount, holder = a.image_with_fs("", host_thing, layout, fs)
        if rng.random() < 0.3:
            a.image_with_fs(mount, holder, "whole", "ext4")
    if rng.random() < 0.3:
        a.raw_loop(host_thing)
    if "overlay" in views and rng.random() < 0.25:
        a.overlay(host_thing)
    if "bindfs" in views and rng.random() < 0.15:
        a.bindfs(host_thing)
    for _ in range(rng.choice([0, 1, 1, 2])):
        a.new_result_folder(host_thing)
    if rng.random() < 0.3:
        fifo = a.fresh("p")
        a.sh(f"mkfifo -m 666 {fifo}")
        a.names.append((fifo, a.thing("fifo", fifo)))
    if rng.random() < 0.15:
        a.names.append(("/dev/null", a.thing("null", "/dev/null")))
    a.other_names()
    return


def contents(thing):
    if thing.path is None or thing.kind in ("fifo", "null"):
        return None
    try:
        with open(thing.path, "rb") as f:
            return f.read(MOST_READ)
    except OSError:
        return None


def volatile_things(things):
    """What a mounted file system writes as it likes: its device and all
    under it."""
    return {id(t) for m in things if m.mounted for t in m.ancestors()}


def expected_run(a, data, code, result, stdout, given, as_nobody, without_sys, without_proc,
                 others=(), beside=None):
    """The messages of a sound run, and whether it converts. `others` are the
    opens that another program keeps during the run, under Wine: (thing,
    access, share mode). `beside` is a second run converting meanwhile, on
    Linux: (what it reads, what it writes)."""
    # Without /sys a partition cannot be followed to its disk, nor btrfs to
    # its devices, nor the scratch folder's disk to what it is kept on. A loop device's file on a file system with an anonymous
    # number (btrfs, tmpfs) is asked what that file system is through the
    # path /sys prints, which names nothing once the file is deleted, and
    # another file, or none, where the device was attached in another mount
    # namespace; nobody, who cannot open a loop device's node, is told its
    # file by that path.
    # Whether the run can open a device's node: root can; nobody, who is in
    # no group, where others may read it.
    def asks(device):
        try:
            return not as_nobody or os.stat(device.path).st_mode & 0o004 != 0
        except OSError:
            return False

    def unfollowed(thing, below):
        if thing.kind in ("part", "disk"):
            return without_sys
        if thing.kind in ("btrfs", "tmpfs"):
            through_loop = len(below) >= 2 and below[-2].kind == "loop"
            path_fails = without_sys or below[-1].deleted or below[-1].elsewhere
            return (thing.kind == "btrfs" and without_sys) or (through_loop and path_fails)
        if thing.kind == "loop" and not asks(thing):
            return without_sys or thing.parent.deleted or thing.parent.elsewhere
        return False

    def meets(x, y):
        return meet(x, y, unfollowed)

    def unreadable(thing):
        return thing.kind in ("loop", "part") and not asks(thing)

    # Windows opens a file only where each open of it, the new one and those
    # there, shares what the others take. The run reads its inputs and
    # writes its result, sharing reading alone.
    def denied(thing, access):
        return any(t is thing and (access not in share or "w" in taken)
                   for t, taken, share in others)

    def not_opened(thing):
        return unreadable(thing) or denied(thing, "r")

    # Writing a view that still shows a lower layer's file copies that file
    # up: what the run writes is the copy, which only the view itself, and
    # views over it, read.
    def written_meets(thing, written=result):
        if written.kind == "view" and written.copied_on_write:
            return thing is not None and (thing is written or written in thing.ancestors() or
                                          unknown_meets(written, thing, unfollowed))
        return meets(written, thing)

    # Two runs are kept apart wherever what one writes meets what the other
    # uses, but for a mounted device, or what is under it, which its file
    # system writes anyway: a file on it and the device are not. And, as
    # the README states its limit, a view and the file it shows are kept
    # apart only through the same view.
    volatile = volatile_things(a.things)
    beside_reads, beside_writes = beside if beside else ((), ())

    # What a run claims of a thing it opens: the thing, the devices it
    # reaches through devices alone (their nodes), and each file behind a
    # loop device below it that the path /sys prints reaches.
    def claims(thing):
        found, through_devices = {id(thing)}, thing.kind in ("loop", "part")
        for below in thing.ancestors()[1:]:
            if below.kind in ("loop", "part") and through_devices:
                found.add(id(below))
            elif below.kind == "file" and not (below.deleted or below.elsewhere):
                found.add(id(below))
            through_devices = through_devices and below.kind in ("loop", "part")
        return found

    def apart(x, y):
        return id(x) not in volatile and written_meets(x, y) and (
            x is y or (x.kind != "view" and y.kind != "view")) and bool(claims(x) & claims(y))

    def written_beside(thing):
        return any(apart(thing, w) for w in beside_writes)

    def read_beside(written):
        return any(apart(r, written) for r in beside_reads)

    # A view names the lower file that it was made from, and the program
    # takes that file as read by it, copied up or not.
    def named_origin(reader, writer):
        return reader.kind == "view" and reader.origin is not None and reader.origin is writer

    # A file behind a loop device in use is as busy as that device. Loop
    # devices are listed from /sys; root asks each whether it is in use
    # through /proc, and nobody, who cannot open one, takes the file to be
    # behind it where the name /sys prints reaches it.
    def behind_a_loop_in_use(thing):
        if thing.kind != "file" or without_sys:
            return False
        loops = [t for t in a.things if t.kind == "loop" and t.parent is thing]
        return any((without_proc or in_use(t, a.things)) if asks(t) else not thing.elsewhere
                   for t in loops)

    held_for_writing = [t for t, mode in given if "w" in mode]
    held_for_reading = [t for t, mode in given if "r" in mode]

    def input_refused(thing, other_input):
        if not_opened(thing) or meets(thing, stdout) or named_origin(thing, stdout):
            return True
        if written_beside(thing):
            return True
        if thing.kind == "fifo" and (thing in held_for_writing or
                                     (other_input is not None and other_input is thing)):
            return True
        return False

    lines = []
    data_ok = not input_refused(data, None)
    code_ok = not input_refused(code, data)
    # An input that could not be opened is not known; one opened and then
    # refused still counts against the result.
    result_ok = not (unreadable(result) or denied(result, "w") or
                     (result.kind == "view" and result.read_only) or
                     (not not_opened(data) and (written_meets(data) or
                                                named_origin(data, result))) or
                     (not not_opened(code) and (written_meets(code) or
                                                named_origin(code, result))) or
                     written_meets(stdout) or
                     read_beside(result) or written_beside(result) or
                     (result.kind == "fifo" and result in held_for_reading) or
                     (result.kind in ("loop", "part") and in_use(result, a.things)) or
                     behind_a_loop_in_use(result) or
                     # A loop device written whole has its file claimed for
                     # the run, which needs /sys to find it by, and a name
                     # that reaches it.
                     (result.kind == "loop" and (without_sys or result.parent.deleted or
                                                 result.parent.elsewhere)))
    for ok, good, bad in ((data_ok, OK_DATA, FAIL_DATA), (code_ok, OK_CODE, FAIL_CODE),
                          (result_ok, OK_RESULT, FAIL_RESULT)):
        lines.append(good if ok else bad)
        if not ok:
            return lines, False, result_ok
    lines.append(COMPLETED)
    return lines, True, True


def readable_by(path, group):
    """Whether user nobody, in `group` alone, can read the file at `path`."""
    return subprocess.run(["setpriv", "--reuid=nobody", f"--regid={group}", "--clear-groups",
                           "test", "-r", path]).returncode == 0


def feeding(label):
    """The shell that writes what a FIFO is fed to standard output."""
    return f"yes 'fed to {label}' | head -c {FED}"


def fed(label):
    """What `feeding(label)` writes."""
    return (f"fed to {label}\n" * (FED // len(label) + 1)).encode()[:FED]


def xor(data, code):
    if not code:
        return b""
    repeated = (code * (len(data) // len(code) + 1))[:len(data)]
    return bytes(x ^ y for x, y in zip(data, repeated))


def windows_company(rng, a, program, files):
    """Under Wine, another program may hold one of the files open during the
    run, in a share mode of its choosing, or a second run may be converting,
    held at its data, a FIFO, until the run has ended. Returns the opens it
    keeps meanwhile (thing, access, share mode), the shell that starts it and
    lets it go, and, for a second run, its FIFO, codebook and result."""
    holder = os.path.join(os.path.dirname(program), "tests", "hold_open.exe")
    pick = rng.random()
    if files and pick < 0.3 and os.path.exists(holder):
        name, thing = rng.choice(files)
        taken = rng.choice(["r", "w", "rw"])
        share = rng.choice(["-", "r", "w", "rw", "rwd"])
        prologue = (f"mkfifo hold.in hold.out; wine {shlex.quote(holder)} "
                    f"{shlex.quote(name)} {taken} {share} <hold.in >hold.out & other=$!; "
                    "exec 4>hold.in; read -r held <hold.out; "
                    "case $held in held*) ;; *) exit 98 ;; esac; ")
        return [(thing, taken, share)], prologue, "exec 4>&-; wait $other; ", None
    if files and pick < 0.5:
        code_name, code = rng.choice(files)
        results = [(n, t) for n, t in files if not meet(t, code)]
        if results:
            result_name, result = rng.choice(results)
            feed = a.fresh("p")
            prologue, epilogue = held_run(f"wine {shlex.quote(program)}", feed, code_name,
                                          result_name)
            return ([(code, "r", "r"), (result, "w", "r")], prologue, epilogue,
                    (feed, code, result))
    return [], "", "", None


def held_run(program, feed, code_name, result_name):
    """The shell that starts a second run, held at its data, FIFO `feed`,
    once it has opened its files, and the shell that feeds it and waits for
    it to end. Its messages go to second.out."""
    prologue = (f"mkfifo {feed}; timeout {RUN_SECONDS} {program} {feed} "
                f"{shlex.quote(code_name)} {shlex.quote(result_name)} >second.out 2>&1 "
                f"</dev/null & other=$!; exec 3>{feed}; for i in $(seq 200); do "
                "[ \"$(grep -c . second.out)\" -ge 3 ] && break; sleep 0.05; done; ")
    return prologue, f"{feeding(feed)} >&3; exec 3>&-; wait $other; "


def second_run(rng, a, program, candidates):
    """On Linux, a second run converting meanwhile, with its own data FIFO,
    and a codebook and result where it converts by the model. Returns what
    it reads and writes, the shell that starts and ends it, and its FIFO,
    codebook and result; or None."""
    usable = [(n, t) for n, t in candidates + a.new_names
              if t.kind in ("file", "loop", "part", "view")]
    codes = [(n, t) for n, t in usable if not t.new]
    if not codes:
        return None
    code_name, code = rng.choice(codes)
    feed = a.fresh("p")
    fifo = Thing("fifo", feed)
    results = [(n, t) for n, t in usable
               if expected_run(a, fifo, code, t, None, [], False, False, False)[1]]
    if not results:
        return None
    # Half the time a device, where one can be written: runs on devices are
    # kept apart through every node and through the stack.
    devices = [(n, t) for n, t in results if t.kind in ("loop", "part")]
    result_name, result = rng.choice(devices if devices and rng.random() < 0.5 else results)
    prologue, epilogue = held_run(shlex.quote(program), feed, code_name, result_name)
    return ((code,), (result,)), prologue, epilogue, (feed, code, result)


def written_along(result, things):
    """What changes with a result written: what holds it, unless it is a
    view written through, which is copied up and its lower file kept; and
    what shows it."""
    changed = {id(result)}
    if not (result.kind == "view" and result.copied_on_write):
        changed.update(id(t) for t in result.ancestors())
    changed.update(id(t) for t in things if result in t.ancestors())
    return changed


def explore(program, seed, scratch_root, host, wine, btrfs, views):
    rng = random.Random(seed)
    scratch = tempfile.mkdtemp(prefix=f"arrangement-{seed}-", dir=scratch_root)
    os.chmod(scratch, 0o755)
    log = [f"cd \"$(mktemp -d)\"   # seed {seed}"]
    a = Arrangement(rng, scratch, log)
    try:
        if wine:
            for letter in ("d:", "e:"):
                drive = os.path.join(os.environ["WINEPREFIX"], "dosdevices", letter)
                if os.path.lexists(drive):
                    os.remove(drive)
            os.symlink(scratch, os.path.join(os.environ["WINEPREFIX"], "dosdevices", "d:"))
            log.append(f"ln -sfn \"$PWD\" \"$WINEPREFIX/dosdevices/d:\"")
        try:
            build(a, host, wine, btrfs, views)
        except subprocess.CalledProcessError as failed:
            # A busy machine may fail a mkfs or a mount: named, and skipped.
            print(f"seed {seed}: not built, skipped: {failed.cmd[-1]}: "
                  f"{(failed.stderr or b'').decode(errors='replace').strip()}", flush=True)
            return None
        candidates = list(a.names)
        # Beside a second run, this run is root with /proc and /sys, which
        # every claim needs (the README's limits say what is claimed without).
        beside = second_run(rng, a, program, candidates) if not wine and rng.random() < 0.2 \
            else None
        # Under Wine: no other user, /proc and /sys are the machine's, and
        # standard output and descriptors are the harness's own.
        as_nobody = not wine and not beside and rng.random() < 0.2
        without_proc = not wine and not beside and rng.random() < 0.2 and NAMESPACES
        without_sys = not wine and not beside and rng.random() < 0.2 and NAMESPACES
        if not wine and not as_nobody and rng.random() < 0.5:
            # Some inputs readable by their owner alone, or their group too.
            for t in a.things:
                if t.kind == "file" and not t.layer and not t.new and not t.deleted and \
                        rng.random() < 0.6:
                    mode = rng.choice(["600", "640", "604", "660"])
                    group = rng.choice(["root", "users"])
                    a.sh(f"chmod {mode} {shlex.quote(t.path)} && chgrp {group} {shlex.quote(t.path)}")
        # Beside a second run, names are picked half the time among those
        # that meet what it uses; a new result is picked a third of the time.
        near = [(n, t) for n, t in candidates if beside and any(meet(t, u) for u in beside[3][1:])]

        def pick(among):
            return rng.choice(near if near and rng.random() < 0.5 else among)
        data_name, data = pick(candidates)
        code_name, code = pick(candidates)
        result_name, result = (rng.choice(a.new_names) if a.new_names and rng.random() < 0.35
                               else pick(candidates))
        # Names picked at random mostly meet; half the time the result is
        # picked again among those that meet neither input, so that as many
        # runs are to convert as to refuse.
        apart = [(n, t) for n, t in candidates + a.new_names
                 if not meet(t, data) and not meet(t, code)]
        if apart and rng.random() < 0.5:
            result_name, result = rng.choice(apart)
        stdout_name, stdout = None, None
        files = [(n, t) for n, t in candidates if t.kind == "file" and not t.layer]
        if beside:
            # Standard output's file is written by this run alone.
            files = [(n, t) for n, t in files if not any(meet(t, u) for u in beside[3][1:])]
        if files and not wine and rng.random() < 0.3:
            stdout_name, stdout = rng.choice(files)
        given = []
        redirects = []
        # Descriptors 3 and 4 are a second run's or another program's.
        descriptor = 5
        for name, thing in candidates:
            if thing.kind in ("file", "fifo") and not wine and rng.random() < 0.15:
                # A FIFO opened for one way alone would wait for its other
                # end before the program starts: both ways, as a program
                # that keeps its own pipe does.
                mode = "rw" if thing.kind == "fifo" else rng.choice(["r", "w", "rw"])
                op = {"r": "<", "w": ">>", "rw": "<>"}[mode]
                redirects.append(f"{descriptor}{op}{shlex.quote(name)}")
                given.append((thing, mode))
                descriptor += 1
        others, prologue, epilogue, second = ([], "", "", None) if not wine else \
            windows_company(rng, a, program, files)
        if beside:
            beside, prologue, epilogue, second = beside
        before = {id(t): contents(t) for t in a.things}
        data_bytes, code_bytes = contents(data), contents(code)
        fifo_bytes = {}
        for thing in (data, code):
            if thing.kind == "fifo":
                fifo_bytes[thing.label] = fed(thing.label)
        if data.kind == "fifo":
            data_bytes = fifo_bytes[data.label]
        if code.kind == "fifo":
            code_bytes = fifo_bytes[code.label]
        if data.kind == "null":
            data_bytes = b""
        if code.kind == "null":
            code_bytes = b""
        lines, converts, result_ok = expected_run(a, data, code, result, stdout, given, as_nobody,
                                                  without_sys, without_proc, others, beside)
        # Empty data or codebook: the run's own rules for those are in the
        # contract tables; here the inputs always have bytes.
        if not data_bytes or not code_bytes:
            return None
        if data is result and result.kind == "fifo":
            return None
        # A result that would fill its file system: the contract tables
        # have full file systems; here every result fits with room to spare.
        if result.kind == "file" and converts:
            room = os.statvfs(os.path.dirname(result.path))
            if 2 * len(data_bytes) > room.f_bavail * room.f_frsize:
                return None
        if result.kind in ("loop", "part") and converts:
            with open(result.path, "rb") as device:
                if len(data_bytes) > device.seek(0, os.SEEK_END):
                    return None

        wrapper = ""
        hidden = " ".join(f for f, hide in (("/proc", without_proc), ("/sys", without_sys)) if hide)
        if hidden:
            wrapper += ("unshare -m --propagation private sh -c "
                        f"'for f in {hidden}; do mount -t tmpfs none $f || exit 99; done; "
                        "exec \"$@\"' sh ")
        if wine:
            wrapper += "wine "
        elif rng.random() < 0.1:
            # A parent that leaks many descriptors, none of them a pipe.
            wrapper += ("bash -c 'for i in $(seq 20 99); do eval \"exec $i</dev/null\"; done; "
                        "exec \"$@\"' bash ")
        if as_nobody:
            wrapper += "setpriv --reuid=nobody --regid=nogroup --clear-groups "
        helpers = []
        # The helpers keep none of the run's output streams, so that one
        # left waiting at its FIFO cannot hold the check up. One FIFO given
        # as both inputs is kept open for writing until the run ends: the
        # program's second open of it waits for a writer, and one that has
        # fed it and gone would leave it waiting.
        linger = f"; exec sleep {RUN_SECONDS}" if data is code else ""
        for label in fifo_bytes:
            helpers.append(f"timeout {RUN_SECONDS} sh -c "
                           f"\"exec > {label}; {feeding(label)}{linger}\" "
                           ">/dev/null 2>&1 3>&- 4>&- &")
        if result.kind == "fifo" and data is not result and code is not result:
            helpers.append(f"timeout {RUN_SECONDS} sh -c 'cat {result.label} > /dev/null' "
                           ">/dev/null 2>&1 3>&- 4>&- &")
        stdout_part = f">> {shlex.quote(stdout_name)}" if stdout_name else ""
        stdout_before = contents(stdout) if stdout else None
        if prologue:
            # The other program's descriptors stay with the explorer.
            redirects.append("3>&- 4>&-")
        command = (prologue + " ".join(helpers) + " " + f"timeout -k 2 {RUN_SECONDS} {wrapper}"
                   f"{shlex.quote(program)} {shlex.quote(data_name)} {shlex.quote(code_name)} "
                   f"{shlex.quote(result_name)} {stdout_part} {' '.join(redirects)} </dev/null; "
                   f"status=$?; {epilogue}kill %1 %2 2>/dev/null; wait; exit $status")
        log.append(command)
        started = time.monotonic()
        with subprocess.Popen(["bash", "-c", command], cwd=scratch, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, start_new_session=True) as run:
            try:
                run_out, run_err = run.communicate(timeout=RUN_SECONDS + 10)
            except subprocess.TimeoutExpired:
                os.killpg(run.pid, signal.SIGKILL)
                run_out, run_err = run.communicate(timeout=5)
        took = time.monotonic() - started
        if stdout:
            seen_lines = contents(stdout)[len(stdout_before):].decode(errors="replace").splitlines()
        else:
            seen_lines = run_out.decode(errors="replace").replace("\r\n", "\n").splitlines()

        problems = []
        if run.returncode != 0:
            problems.append(f"exit status {run.returncode} (124: past {RUN_SECONDS} s)")
        if run_err:
            problems.append("error stream: " + run_err.decode(errors="replace"))
        if seen_lines != lines:
            problems.append(f"messages {seen_lines}, expected {lines}")
        changed_allowed = written_along(result, a.things) if result_ok else set()
        if result.new and not result_ok and contents(result) in (None, b""):
            # A new result refused may have been created, empty.
            changed_allowed.add(id(result))
        if stdout:
            changed_allowed.add(id(stdout))
        if second:
            changed_allowed.update(written_along(second[2], a.things))
        # A mounted file system writes its own device, and so the image under
        # it, as it likes: what it holds is checked through its files.
        volatile = volatile_things(a.things)
        for t in a.things:
            if (id(t) in changed_allowed or id(t) in volatile or
                    t.kind in ("fifo", "null", "disk", "tmpfs")):
                continue
            if contents(t) != before[id(t)]:
                problems.append(f"{t.label} changed, though the run may not write it")
        if second:
            feed, code_b, result_b = second
            with open(os.path.join(scratch, "second.out"), "rb") as f:
                second_lines = f.read().decode(errors="replace").replace("\r\n", "\n").splitlines()
            # A run that wrote, through a view, what the second run uses, or
            # the reverse, is the README's limit: what the second run did
            # then is not checked (it may even see its codebook change).
            through_a_view = result_ok and any(
                meet(u, result) and "view" in (u.kind, result.kind) and u is not result
                for u in (code_b, result_b))
            if through_a_view:
                pass
            elif second_lines != [OK_DATA, OK_CODE, OK_RESULT, COMPLETED]:
                problems.append(f"the second run's messages {second_lines}, expected it to convert")
            else:
                wanted = xor(fed(feed), before[id(code_b)])
                got = contents(result_b) or b""
                if (got != wanted if result_b.kind in ("file", "view") else
                        got[:len(wanted)] != wanted):
                    problems.append(f"{result_b.label}, the second run's result, "
                                    "is not its conversion")
        # Written through a view beside a second run that writes the file
        # it shows, or the reverse: the README's limit, the bytes not checked.
        beside_a_view = second is not None and not wine and result_ok and any(
            meet(u, result) and "view" in (u.kind, result.kind) and u is not result
            for u in second[1:])
        if converts and seen_lines == lines and not beside_a_view and \
                result.kind in ("file", "loop", "part", "view"):
            wanted = xor(data_bytes, code_bytes)
            got = contents(result) or b""
            # An input that a mounted file system writes as it likes may have
            # changed since it was read here: then only the length holds.
            exact = id(data) not in volatile and id(code) not in volatile
            if result.kind in ("file", "view") and (len(got) != len(wanted) or
                                                    exact and got != wanted):
                problems.append(f"{result.label} holds {len(got)} bytes, not the conversion's "
                                f"{len(wanted)}")
            if result.kind != "file" and exact and got[:len(wanted)] != wanted:
                problems.append(f"{result.label} does not begin with the conversion")
        if converts and seen_lines == lines and result.new:
            # A new result is readable by no one who cannot read each input
            # that is a file.
            for group in ("nogroup", "users"):
                if readable_by(result.path, group) and not all(
                        readable_by(t.path, group) for t in (data, code)
                        if t.kind in ("file", "view")):
                    problems.append(f"{result.label} is readable by nobody in group {group}, "
                                    "who cannot read an input")
        if problems:
            return {"seed": seed, "log": log, "problems": problems, "took": took,
                    "arguments": (data_name, code_name, result_name)}
        return {"seed": seed, "ok": True, "took": took, "converted": converts,
                "beside": "a second run" if second else "another program" if others else None}
    finally:
        a.undo()
        subprocess.run(["rm", "-rf", scratch])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--count", type=int, default=int(os.environ.get("ARRANGEMENTS", "400")),
                        help="how many arrangements of the fixed series (ARRANGEMENTS)")
    parser.add_argument("--seed", type=int, default=1, help="the first seed of the fixed series")
    parser.add_argument("--random", type=int, default=50,
                        help="how many arrangements from a random first seed, printed")
    parser.add_argument("--only", type=int, help="run the arrangement of this one seed")
    arguments = parser.parse_args()
    program = os.path.abspath(arguments.program)
    wine = program.endswith(".exe")
    if wine:
        return explore_all(arguments, program, wine)
    if os.geteuid() != 0:
        print("explore_arrangements: needs root (loop devices, mounts)")
        return SKIPPED
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        global NAMESPACES
        NAMESPACES = False
        print("explore_arrangements: no mount namespace can be made here "
              f"({probe.stderr.strip()}): the mounts are made where the explorer runs and "
              "undone after each arrangement; no run goes without /proc or /sys, and no loop "
              "device is attached in another namespace", flush=True)
    elif os.environ.get("PADWEAVE_ARRANGEMENTS_NAMESPACE") != "1":
        # Every mount the arrangements make goes with this namespace, even
        # when the explorer is killed.
        os.environ["PADWEAVE_ARRANGEMENTS_NAMESPACE"] = "1"
        os.execvp("unshare", ["unshare", "-m", "--propagation", "private", sys.executable]
                  + sys.argv)
    for tool in ("losetup", "mkfs.ext4", "partx", "setpriv", "mkfifo"):
        if subprocess.run(["sh", "-c", f"command -v {tool}"], capture_output=True).returncode:
            print(f"explore_arrangements: needs {tool}")
            return SKIPPED
    return explore_all(arguments, program, wine)


def views_here():
    """Which views can be mounted here: overlay, and bindfs (FUSE)."""
    probe = tempfile.mkdtemp(prefix="padweave-views-")
    found = set()
    try:
        if subprocess.run(["sh", "-c", "mkdir l u w m && mount -t overlay overlay "
                           "-o lowerdir=l,upperdir=u,workdir=w m && umount m"],
                          cwd=probe, capture_output=True).returncode == 0:
            found.add("overlay")
        if subprocess.run(["sh", "-c", "mkdir r v && bindfs -o allow_other r v && umount v"],
                          cwd=probe, capture_output=True).returncode == 0:
            found.add("bindfs")
    finally:
        subprocess.run(["rm", "-rf", probe])
    return found


def has_btrfs():
    """Whether btrfs can be made and mounted here."""
    return subprocess.run(["sh", "-c", "command -v mkfs.btrfs && "
                           "{ grep -qw btrfs /proc/filesystems || modprobe -q btrfs; }"],
                          capture_output=True).returncode == 0


def explore_all(arguments, program, wine):
    scratch_root = tempfile.mkdtemp(prefix="padweave-arrangements-")
    os.chmod(scratch_root, 0o755)
    if not wine and subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup",
                                    "--clear-groups", "test", "-x", program],
                                   capture_output=True).returncode != 0:
        # Nobody cannot reach the program where it was built (a clone in
        # /root): the runs use a copy that every user can.
        copy = os.path.join(scratch_root, "padweave")
        shutil.copy(program, copy)
        os.chmod(copy, 0o755)
        program = copy
    host = "disk" if os.major(os.stat(scratch_root).st_dev) != 0 else "tmpfs"
    btrfs = not wine and has_btrfs()
    views = set() if wine else views_here()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    if arguments.only is not None:
        seeds = [arguments.only]
    else:
        first = random.SystemRandom().randrange(1 << 30)
        print(f"explore_arrangements: seeds {arguments.seed}..{arguments.seed + arguments.count - 1}"
              f" and {first}..{first + arguments.random - 1}", flush=True)
        seeds = (list(range(arguments.seed, arguments.seed + arguments.count)) +
                 list(range(first, first + arguments.random)))
    failures, ran, converted = [], 0, 0
    beside = {}
    try:
        if wine:
            # A Wine of the explorer's own, with all it writes in the scratch
            # folder, and its server kept up meanwhile.
            for variable, sub in (("WINEPREFIX", "prefix"), ("XDG_CONFIG_HOME", "config"),
                                  ("XDG_DATA_HOME", "data"), ("XDG_CACHE_HOME", "cache"),
                                  ("TMPDIR", "tmp")):
                os.environ[variable] = os.path.join(scratch_root, "wine", sub)
                os.makedirs(os.environ[variable])
            os.environ["WINEDEBUG"] = "-all"
            subprocess.run(["wineserver", "-p"], check=True)
            # Not a pipe: the services wineboot starts would hold it open.
            subprocess.run(["wineboot", "--init"], check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        for seed in seeds:
            found = explore(program, seed, scratch_root, host, wine, btrfs, views)
            if found is None:
                continue
            ran += 1
            converted += 1 if found.get("converted") else 0
            if found.get("beside"):
                beside[found["beside"]] = beside.get(found["beside"], 0) + 1
            if "problems" in found:
                failures.append(found)
                print(f"\nseed {seed}: {' '.join(found['arguments'])}")
                print("  built and run by:")
                for line in found["log"]:
                    print("    " + line)
                for problem in found["problems"]:
                    print("  " + problem)
                print(f"  the run took {found['took']:.1f} s")
    finally:
        if wine:
            subprocess.run(["wineserver", "-k"], stderr=subprocess.DEVNULL)
            subprocess.run(["wineserver", "-w"], stderr=subprocess.DEVNULL)
        subprocess.run(["rm", "-rf", scratch_root])
    print(f"explore_arrangements: {ran} arrangements run ({converted} to convert, "
          f"{ran - converted} to refuse"
          + "".join(f", {n} beside {what}" for what, n in sorted(beside.items()))
          + f"), {len(failures)} failed"
          + (f" (seeds {', '.join(str(f['seed']) for f in failures)})" if failures else ""))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
