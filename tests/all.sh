#!/usr/bin/env bash
# Everything CI checks: style, every test (plain, then under AddressSanitizer
# and UndefinedBehaviorSanitizer; the plain run also repeats the command-line
# cases under valgrind), a short fuzz run, the Windows build under Wine, and
# the packages.
set -euo pipefail
cd "$(dirname "$0")/.."

tests/style.sh
cmake --workflow --preset default
cmake --workflow --preset asan
fuzz/run.sh 60
tests/windows.sh
tests/package.sh
