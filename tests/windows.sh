#!/usr/bin/env bash
# Builds padweave.exe for 64-bit Windows and tests it under Wine: the unit
# tests as a Windows program, a check of the DLLs it imports, and the
# command-line cases run against padweave.exe by the Linux test runner,
# expecting CR LF line ends.
set -euo pipefail
cd "$(dirname "$0")/.."

# A Wine prefix of our own, and one Wine server kept up for the whole run so
# that each program starts in milliseconds rather than seconds.
scratch=$(mktemp -d)
export WINEPREFIX=$scratch/wine WINEDEBUG=-all
trap 'wineserver -k 2>/dev/null || true; rm -rf "$scratch"' EXIT
mkdir "$WINEPREFIX"
wineserver -p
wineboot --init >/dev/null 2>&1

cmake --preset windows
cmake --build --preset windows
ctest --preset windows

cmake --preset default
cmake --build --preset default
PADWEAVE_BINARY=$PWD/build/windows/padweave.exe PADWEAVE_COMMAND_PREFIX=wine PADWEAVE_LINE_END=crlf \
  ctest --preset default --tests-regex 'CommandLine|LargeFile'
