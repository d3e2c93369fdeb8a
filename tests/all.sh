#!/usr/bin/env bash
# Everything CI checks, once the packages that .ci/run installs are there:
# style, every test (plain, then under AddressSanitizer and
# UndefinedBehaviorSanitizer; the plain run also repeats the command-line
# cases under valgrind), the over-4-GiB case, a short fuzz run, the Windows
# build under Wine, the 32-bit x86, ARM and s390x builds, and the packages.
# Run it as root: the package check installs the Debian package with apt-get,
# and removes it afterwards.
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

# Each step's time is reported at the end.
took=()
step() {
  local start=$SECONDS
  "$@"
  took+=("$(printf '%4d s  %s' $((SECONDS - start)) "$*")")
}
step tests/style.sh
step cmake --workflow --preset default
step cmake --workflow --preset asan
step fuzz/run.sh 60
step tests/windows.sh
step tests/architectures.sh
step tests/package.sh
printf '%s\n' "${took[@]}"
