#!/usr/bin/env bash
# Installs with cmake into a scratch prefix; builds the Debian package,
# installs it with apt-get (as root) and uses the installed program and manual
# page; then, if the Windows build exists, packs
# its ZIP and checks that it holds padweave.exe.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset release
cmake --build --preset release
(cd build/release && cpack -G DEB)
apt-get install -y --reinstall "./build/release/padweave_$(sed -n 's/^project(padweave VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)_amd64.deb"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake --install build/release --prefix "$scratch/prefix"
test -x "$scratch/prefix/bin/padweave"
test -f "$scratch/prefix/share/man/man1/padweave.1"
echo "cmake --install: bin/padweave and share/man/man1/padweave.1"

printf 'attack at dawn' >"$scratch/message"
printf 'key' >"$scratch/codebook"
expected=$'SUCCESS of accessing the Data File!\nSUCCESS of accessing the Codebook!\nSUCCESS of opening the Result File!\nConversion is completed!'
[ "$(/usr/bin/padweave "$scratch/message" "$scratch/codebook" "$scratch/encoded")" = "$expected" ]
/usr/bin/padweave "$scratch/encoded" "$scratch/codebook" "$scratch/decoded" >/dev/null
cmp "$scratch/message" "$scratch/decoded"
if cmp -s "$scratch/message" "$scratch/encoded"; then
  echo "the installed program left the message as it was" >&2
  exit 1
fi
[ "$(man -w padweave)" = /usr/share/man/man1/padweave.1 ]
echo "installed package: converts and round-trips; man page at $(man -w padweave)"

if [ -d build/windows ]; then
  cmake --preset windows
  cmake --build --preset windows
  (cd build/windows && cpack -G ZIP)
  # Listed whole before matching: with pipefail, grep -q leaving early would
  # kill unzip with SIGPIPE and fail the script although the entry is there.
  listing=$(unzip -Z1 build/windows/padweave-*-win64.zip)
  grep -qx '.*bin/padweave.exe' <<<"$listing"
  echo "Windows ZIP: $(ls build/windows/padweave-*-win64.zip) holds bin/padweave.exe"
fi
