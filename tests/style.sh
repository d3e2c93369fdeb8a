#!/usr/bin/env bash
# Fails on any formatting difference from .clang-format, and on any
# clang-tidy warning in src/.
set -euo pipefail
cd "$(dirname "$0")/.."

clang-format --dry-run --Werror src/*.cpp src/*.hpp tests/*.cc tests/*.hpp bench/*.cc bench/*.cpp fuzz/*.cc
cmake --preset default >/dev/null
# clang-tidy counts the warnings it hid in headers that are not ours; only its
# findings are shown. grep reads to the end, so clang-tidy's status stands.
# The Windows source is checked by the compiler of the Windows build alone:
# this one has no Windows headers.
clang-tidy --quiet -p build/default $(ls src/*.cpp | grep -v _windows) 2>&1 | { grep -v '^[0-9]* warnings\? generated\.$' || true; }
echo "style: formatting and clang-tidy clean"
