#!/usr/bin/env bash
# Everything CI checks, once the packages that .ci/run installs are there:
# style, every test (plain, then under AddressSanitizer and
# UndefinedBehaviorSanitizer; the plain run also repeats the command-line
# cases under valgrind), the over-4-GiB case, a short fuzz run, the Windows
# build under Wine, and the packages. Run it as root: the package check
# installs the Debian package with apt-get, and removes it afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "tests/all.sh: run as root: the package check installs the Debian package with apt-get and removes it" >&2
  exit 1
fi
# The large-file case writes a data file and a result of over 4 GiB each:
# kept in memory where it has room for them, as it is quicker than disk.
export PADWEAVE_LARGE_TESTS=1
if [ -z "${TMPDIR:-}" ] && [ "$(df --output=avail -k /dev/shm 2>/dev/null | tail -n 1)" -gt $((12 << 20)) ] 2>/dev/null; then
  export TMPDIR=/dev/shm
fi

tests/style.sh
cmake --workflow --preset default
cmake --workflow --preset asan
fuzz/run.sh 60
tests/windows.sh
tests/package.sh
