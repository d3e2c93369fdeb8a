#!/usr/bin/env bash
# Makes every artifact of a release into one folder (build/dist unless named):
#
#   padweave-VERSION-linux-ARCH.tar.gz  a statically linked program for each
#                                       Linux architecture, with its manual
#                                       page, LICENSE and README.md
#   padweave_VERSION_ARCH.deb           a Debian package for each of them
#   padweave-VERSION-1.x86_64.rpm       an RPM
#   padweave-VERSION-win64.zip          the Windows program and its guide
#   SHA256SUMS                          the checksums of all of them
#
# The same sources make the same bytes, wherever and whenever they are built:
# every time stamp is the last commit's (SOURCE_DATE_EPOCH, set by the caller,
# wins). Each build has a folder of its own under build/release-work (or
# PADWEAVE_RELEASE_WORK), beside the others: cpack counts a folder's own size
# into a package, and folders have other sizes on other file systems.
#
#   packaging/release.sh [FOLDER]
set -euo pipefail
cd "$(dirname "$0")/.."
source=$PWD
out=$(realpath -m "${1:-build/dist}")
work=$(realpath -m "${PADWEAVE_RELEASE_WORK:-build/release-work}")
version=$(sed -n 's/^project(padweave VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || echo 1767225600)
fi
export SOURCE_DATE_EPOCH

for tool in cmake ninja cpack rpmbuild dpkg-deb x86_64-w64-mingw32-g++-posix i686-linux-gnu-g++ \
  aarch64-linux-gnu-g++ arm-linux-gnueabihf-g++ s390x-linux-gnu-g++; do
  command -v "$tool" >/dev/null || {
    echo "packaging/release.sh: needs $tool (see CONTRIBUTING.md, Making a release)" >&2
    exit 1
  }
done

rm -rf "$out" "$work"
mkdir -p "$out" "$work"

# build FOLDER [CMAKE OPTIONS...]: the program alone, optimised.
build() {
  local folder=$1
  shift
  cmake -S "$source" -B "$work/$folder" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build "$work/$folder" >/dev/null
}

# Each architecture: its name in the tarball's, Debian's name, and the
# toolchain file (none for the machine's own).
architectures=(
  "x86_64 amd64 -"
  "i386 i386 i686-linux-gnu"
  "arm64 arm64 aarch64-linux-gnu"
  "armhf armhf arm-linux-gnueabihf"
  "s390x s390x s390x-linux-gnu"
)
for entry in "${architectures[@]}"; do
  read -r arch debian toolchain <<<"$entry"
  options=()
  [ "$toolchain" = - ] || options=(--toolchain "$source/cmake/$toolchain.cmake")

  # The static program, packed with what a user reads, in the order tar is
  # told, owned by root, with the commit's time.
  build "static-$arch" "${options[@]}" -DCMAKE_EXE_LINKER_FLAGS= -DPADWEAVE_STATIC=ON
  name=padweave-$version-linux-$arch
  stage=$work/static-$arch/$name
  mkdir -p "$stage"
  cmake --install "$work/static-$arch" --strip --prefix "$work/static-$arch/installed" >/dev/null
  cp "$work/static-$arch/installed/bin/padweave" "$stage/padweave"
  cp doc/padweave.1 LICENSE README.md "$stage/"
  chmod 0755 "$stage/padweave"
  chmod 0644 "$stage/padweave.1" "$stage/LICENSE" "$stage/README.md"
  tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" \
    --format=gnu -C "$work/static-$arch" -cf - "$name" | gzip -9n >"$out/$name.tar.gz"

  # The Debian package, linked to the system's C library as Debian wants.
  build "deb-$arch" "${options[@]}" -DCMAKE_EXE_LINKER_FLAGS=
  (cd "$work/deb-$arch" && cpack -G DEB >/dev/null)
  cp "$work/deb-$arch/padweave_${version}_$debian.deb" "$out/"
done

(cd "$work/deb-x86_64" && cpack -G RPM >/dev/null)
cp "$work/deb-x86_64/padweave-$version-1.x86_64.rpm" "$out/"

build windows --toolchain "$source/cmake/mingw-w64.cmake"
(cd "$work/windows" && cpack >/dev/null)
cp "$work/windows/padweave-$version-win64.zip" "$out/"

(cd "$out" && sha256sum -- * >SHA256SUMS)
echo "packaging/release.sh: the release is in $out:"
(cd "$out" && ls -l)
