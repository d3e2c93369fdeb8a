#!/usr/bin/env bash
# Checks the packages. Builds the Debian package, which lintian must pass
# without an error or a warning, and again in another folder, which must
# make the same package; installs that build with cmake into a scratch
# prefix and uninstalls it again; installs the package with apt-get, uses
# the installed program and manual page, and removes it again, also when a
# check fails; then, where the Windows cross compiler is installed, builds
# the Windows program alone, packs its ZIP, checks what it holds, and packs
# it again elsewhere to the same bytes. Last, the release: every artifact
# packaging/release.sh makes, checked one by one (lintian, rpmlint, an RPM
# installed into a scratch root, each static program run with no library
# at all), SHA256SUMS verified, and a second release built elsewhere the
# same byte for byte. Needs root for apt-get and chroot.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "tests/package.sh: run as root: it installs the Debian package with apt-get and removes it" >&2
  exit 1
fi
status=$(dpkg-query -W -f='${Status}' padweave 2>/dev/null || true)
if [[ $status == *" installed" ]]; then
  echo "tests/package.sh: padweave is installed already; remove it first, since this check installs its own and removes it" >&2
  exit 1
fi

scratch=$(mktemp -d)
installed=no
fail() {
  echo "tests/package.sh: $*" >&2
  exit 1
}
cleanup() {
  if [ "$installed" = yes ]; then
    apt-get purge -y padweave >/dev/null || echo "tests/package.sh: could not remove padweave" >&2
  fi
  rm -rf "$scratch" build/package-again build/package-again-windows build/dist-again \
    build/release-work-again
}
trap cleanup EXIT

version=$(sed -n 's/^project(padweave VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
cmake --workflow --preset release
(cd build/release && cpack -G DEB)
deb=build/release/padweave_${version}_amd64.deb
# lintian keeps its scratch files in TMPDIR and leaves some behind.
TMPDIR=$scratch lintian --fail-on error,warning,info,pedantic --info --pedantic "$deb"
echo "lintian: $deb passes without an error, a warning, or a pedantic or informational tag"

# The same sources built again, in another folder and at a later time, make
# the same package byte for byte. The folder is beside build/release, on the
# same file system: cpack counts a folder's own size into the package's
# Installed-Size, and folders have other sizes on other file systems; and
# it packs a ZIP's files in the order the file system lists them. That
# build is also the one installed and uninstalled below, so that no install
# from build/release is touched.
sleep 1
again=build/package-again
rm -rf "$again"
cmake -S . -B "$again" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$again" >/dev/null
(cd "$again" && cpack -G DEB >/dev/null)
cmp "$deb" "$again/padweave_${version}_amd64.deb" ||
  fail "two builds of the same sources made two different Debian packages"
echo "Debian package: the same byte for byte when built again elsewhere"

cmake --install "$again" --strip --prefix "$scratch/prefix"
files=(bin/padweave share/man/man1/padweave.1.gz share/doc/padweave/copyright share/doc/padweave/changelog.gz)
for file in "${files[@]}"; do
  [ -f "$scratch/prefix/$file" ] || fail "cmake --install did not install $file"
done
echo "cmake --install: the program, its manual page, copyright and changelog"
# cpack installs into a staging folder of its own meanwhile; the uninstall
# target still removes what the install put in place, and only that.
(cd "$again" && cpack -G DEB >/dev/null)
cmake --build "$again" --target uninstall >/dev/null
for file in "${files[@]}"; do
  [ ! -e "$scratch/prefix/$file" ] || fail "the uninstall target left $file"
done
[ ! -e "$scratch/prefix" ] ||
  fail "the uninstall target left folders the install made: $(cd "$scratch" && find prefix | tr '\n' ' ')"
echo "uninstall target: removes what cmake --install put in place, and the folders it made"

# Marked first, so that an install that fails part way is undone too.
installed=yes
apt-get install -y "./$deb"
printf 'attack at dawn' >"$scratch/message"
printf 'key' >"$scratch/codebook"
expected=$'SUCCESS of accessing the Data File!\nSUCCESS of accessing the Codebook!\nSUCCESS of opening the Result File!\nConversion is completed!'
[ "$(/usr/bin/padweave "$scratch/message" "$scratch/codebook" "$scratch/encoded")" = "$expected" ] ||
  fail "the installed /usr/bin/padweave did not print the four lines of a conversion"
/usr/bin/padweave "$scratch/encoded" "$scratch/codebook" "$scratch/decoded" >/dev/null
cmp "$scratch/message" "$scratch/decoded"
if cmp -s "$scratch/message" "$scratch/encoded"; then
  fail "the installed program left the message as it was"
fi
# The package's own files, whatever else is installed: a build installed into
# /usr/local beside it (README's cmake --install) comes first for man -w.
listing=$(dpkg -L padweave)
for file in "${files[@]}"; do
  grep -qx "/usr/$file" <<<"$listing" || fail "the package does not hold /usr/$file"
  [ -f "/usr/$file" ] || fail "/usr/$file is not installed"
done
man -l /usr/share/man/man1/padweave.1.gz 2>&1 >/dev/null | { ! grep .; } ||
  fail "the installed manual page does not render without a warning"
echo "installed package: converts and round-trips; its program, manual page, copyright and changelog are in /usr"
apt-get purge -y padweave >/dev/null
installed=no
[ ! -e /usr/bin/padweave ] || fail "/usr/bin/padweave is still there after the package was removed"
echo "package removed again"

if command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  cmake --workflow --preset windows-release
  zip=build/windows-release/padweave-${version}-win64.zip
  # Listed whole before matching: with pipefail, grep -q leaving early would
  # kill unzip with SIGPIPE and fail the script although the entries are there.
  listing=$(unzip -Z1 "$zip")
  for entry in padweave.exe README.txt LICENSE.txt; do
    grep -qx "padweave-${version}-win64/$entry" <<<"$listing"
  done
  for text in README.txt LICENSE.txt; do
    unzip -p "$zip" "padweave-${version}-win64/$text" >"$scratch/$text"
    if grep -q -v $'\r$' "$scratch/$text"; then
      echo "$zip: $text has a line without CR LF" >&2
      exit 1
    fi
  done
  cmp <(tr -d '\r' <"$scratch/README.txt") doc/windows-guide.txt
  # The guide's paths to the program are where the ZIP puts it, unpacked
  # into the folder the guide names.
  paths=$(grep -o 'C:\\Tools\\[^\\" ]*\\padweave\.exe' doc/windows-guide.txt | sort -u)
  [ -n "$paths" ] || fail "the Windows guide names no path to padweave.exe"
  while IFS= read -r path; do
    folder=${path#'C:\Tools\'}
    grep -qx "${folder%'\padweave.exe'}/padweave.exe" <<<"$listing" ||
      fail "the Windows guide's $path is not where $zip unpacked into C:\Tools puts padweave.exe"
  done <<<"$paths"
  echo "Windows ZIP: $zip holds padweave.exe, the Windows guide as README.txt and LICENSE.txt, the texts with CR LF"
  sleep 1
  rm -rf build/package-again-windows
  cmake -S . -B build/package-again-windows -G Ninja --toolchain "$PWD/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build/package-again-windows >/dev/null
  (cd build/package-again-windows && cpack >/dev/null)
  cmp "$zip" "build/package-again-windows/padweave-${version}-win64.zip" ||
    fail "two builds of the same sources made two different Windows ZIPs"
  echo "Windows ZIP: the same byte for byte when built again elsewhere"
fi

# The release, twice: the second in other folders, a second later.
packaging/release.sh build/dist
sleep 1
PADWEAVE_RELEASE_WORK=build/release-work-again packaging/release.sh build/dist-again >/dev/null
dist=build/dist
[ "$(ls build/dist)" = "$(ls build/dist-again)" ] ||
  fail "two releases of the same sources hold different files"
for artifact in "$dist"/*; do
  cmp "$artifact" "build/dist-again/${artifact##*/}" ||
    fail "two releases of the same sources made two different ${artifact##*/}"
done
echo "release: the same byte for byte when built again elsewhere"
(cd "$dist" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match the release"
[ "$(wc -l <"$dist/SHA256SUMS")" -eq "$(($(ls "$dist" | wc -l) - 1))" ] ||
  fail "SHA256SUMS does not list every artifact"
echo "release: SHA256SUMS lists and matches every artifact"

printf 'attack at dawn\n' >"$scratch/message"
printf 'key' >"$scratch/codebook"
# Each architecture: its name in the tarball's, Debian's, what file says of
# its processor, and how its program is run ("chroot" in an empty root, or
# a qemu-user emulator).
for entry in "x86_64 amd64 x86-64 chroot" "i386 i386 80386 chroot" "arm64 arm64 aarch64 qemu-aarch64" \
  "armhf armhf ARM qemu-arm" "s390x s390x S/390 qemu-s390x"; do
  read -r arch debian processor runner <<<"$entry"
  deb=$dist/padweave_${version}_$debian.deb
  TMPDIR=$scratch lintian --fail-on error,warning,info,pedantic --info --pedantic "$deb"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$debian" ] || fail "$deb is not for $debian"
  dpkg-deb -f "$deb" Depends | grep -qx 'libc6 (>= 2\.[0-9]*)' || fail "$deb does not depend on libc6"
  dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/bin/padweave >"$scratch/packaged"
  file "$scratch/packaged" | grep -q "$processor" || fail "$deb holds a program for another processor"

  name=padweave-$version-linux-$arch
  tarball=$dist/$name.tar.gz
  [ "$(tar -tzf "$tarball" | sort | tr '\n' ' ')" = \
    "$name/ $name/LICENSE $name/README.md $name/padweave $name/padweave.1 " ] ||
    fail "$tarball holds $(tar -tzf "$tarball" | tr '\n' ' ')"
  root=$scratch/root-$arch
  mkdir -p "$root"
  tar -xzf "$tarball" -C "$root" --strip-components=1 "$name/padweave"
  description=$(file "$root/padweave")
  grep -q "$processor" <<<"$description" || fail "$tarball holds a program for another processor"
  grep -Eq 'statically linked|static-pie linked' <<<"$description" ||
    fail "$tarball holds a program that is not statically linked: $description"
  cp "$scratch/message" "$scratch/codebook" "$root/"
  # In a root that holds nothing but the program and its files: no C
  # library, no /proc, /sys or /dev.
  if [ "$runner" = chroot ]; then
    run=(chroot "$root" /padweave)
    at=/
  else
    run=("$runner" "$root/padweave")
    at=$root/
  fi
  [ "$("${run[@]}" "${at}message" "${at}codebook" "${at}encoded")" = "$expected" ] ||
    fail "the $arch program of $tarball did not convert"
  "${run[@]}" "${at}encoded" "${at}codebook" "${at}decoded" >/dev/null
  cmp "$scratch/message" "$root/decoded" || fail "the $arch program did not give the message back"
  ! cmp -s "$scratch/message" "$root/encoded" || fail "the $arch program left the message as it was"
  echo "release, $arch: $deb passes lintian; $name.tar.gz holds a static program that converts and back ($runner)"
done

rpm=$dist/padweave-$version-1.x86_64.rpm
report=$(rpmlint -c packaging/rpmlint.toml "$rpm" 2>&1) || true
grep -q '0 errors, 0 warnings' <<<"$report" || fail "rpmlint finds fault with $rpm: $report"
about=$(rpm -qpi "$rpm")
for field in "Name *: padweave" "Version *: $version" "Architecture: x86_64" "License *: MIT" \
  "Group *: Applications/File" "URL *: https://" "Summary *: XOR a file with a codebook"; do
  grep -Eq "^$field" <<<"$about" || fail "$rpm: no '$field' in rpm -qpi"
done
listing=$(rpm -qpl "$rpm")
for file in "${files[@]}"; do
  grep -qx "/usr/$file" <<<"$listing" || fail "$rpm does not hold /usr/$file"
done
rpm -qp --changelog "$rpm" | grep -q "^\* .* - $version-1$" || fail "$rpm has no changelog entry for $version"
mkdir "$scratch/rpm-root"
rpm --root "$scratch/rpm-root" --initdb
rpm --root "$scratch/rpm-root" --nodeps -i "$rpm"
for file in "${files[@]}"; do
  [ -f "$scratch/rpm-root/usr/$file" ] || fail "installing $rpm did not place /usr/$file"
done
echo "release: $rpm passes rpmlint, tells its metadata and changelog, and installs its files"
