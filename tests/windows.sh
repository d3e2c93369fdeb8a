#!/usr/bin/env bash
# Builds padweave.exe for 64-bit Windows and tests it under Wine: the unit
# tests as a Windows program, a check of the DLLs it imports, and the
# command-line cases run against padweave.exe by the Linux test runner,
# expecting CR LF line ends.
set -euo pipefail
cd "$(dirname "$0")/.."

# Everything Wine writes for the unit tests goes into a scratch folder of our
# own, removed at the end: its prefix, its server's socket folder (made under
# TMPDIR) and the menu entries it would make in the home folder. One Wine
# server is kept up meanwhile, so that each program starts in milliseconds,
# not seconds.
scratch=$(mktemp -d)
export WINEPREFIX=$scratch/wine WINEDEBUG=-all TMPDIR=$scratch/tmp
export XDG_CONFIG_HOME=$scratch/config XDG_DATA_HOME=$scratch/data XDG_CACHE_HOME=$scratch/cache
trap 'wineserver -k 2>/dev/null || true; wineserver -w 2>/dev/null || true; rm -rf "$scratch"' EXIT
mkdir "$WINEPREFIX" "$TMPDIR"
wineserver -p
wineboot --init >/dev/null 2>&1

cmake --preset windows
cmake --build --preset windows
ctest --preset windows

# The command-line cases exactly as README.md tells a contributor to run
# them, and the README's recipes that read the Windows program's lines:
# without a WINEPREFIX, the test runner makes a Wine of its own.
cmake --preset default
cmake --build --preset default
env -u WINEPREFIX -u WINEDEBUG \
  PADWEAVE_BINARY=$PWD/build/windows/padweave.exe PADWEAVE_COMMAND_PREFIX=wine PADWEAVE_LINE_END=crlf \
  ctest --preset default --tests-regex 'CommandLine|LargeFile|Readme'
# The arrangements Windows can express (hard and symbolic links, names
# through several drives, another program's share modes, a second run at
# the same time), explored against padweave.exe in a Wine of the explorer's
# own.
tests/explore_arrangements.py --program build/windows/padweave.exe --count 100 --random 20
tests/skipped.sh build/default
