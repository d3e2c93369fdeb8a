#!/bin/sh
# Takes apart whatever is mounted under FOLDER, deepest first, and every
# loop device over a file in it, named as losetup lists it: so that FOLDER
# can be removed even after a case that failed half way. An unmount is tried
# again a few times where the mount is busy for a moment (udev probing a new
# file system), and made lazy as the last resort. Then checks that nothing
# is left; exits 1, naming it, where something is. With --check, takes
# nothing apart: only says what is there, and exits 1 where anything is.
#
#   tests/take_apart.sh [--check] FOLDER
set -u
check=no
if [ "$1" = --check ]; then
  check=yes
  shift
fi
folder=${1%/}/
under() { awk -v folder="$folder" 'index($0, folder) == 1'; }
mounted() { findmnt -rn -o TARGET 2>/dev/null | under | sort -r; }
attached() {
  command -v losetup >/dev/null || return 0
  losetup -l -n -O BACK-FILE,NAME 2>/dev/null | under | awk '{ print $NF }'
}
if [ "$check" = yes ]; then
  left="$(mounted) $(attached)"
  [ -z "$(echo $left)" ] && exit 0
  echo "tests/take_apart.sh: a case left under $folder: $(echo $left)" >&2
  exit 1
fi
for point in $(mounted); do
  for try in 1 2 3 4 5 6 7 8 9 10; do
    umount "$point" 2>/dev/null && break
    sleep 0.1
  done
  ! findmnt -rn "$point" >/dev/null || umount -l "$point"
done
for device in $(attached); do
  losetup -d "$device"
done
left="$(mounted) $(attached)"
if [ -n "$(echo $left)" ]; then
  echo "tests/take_apart.sh: could not take apart under $folder: $(echo $left)" >&2
  exit 1
fi
