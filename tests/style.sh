#!/usr/bin/env bash
# Fails on any formatting difference from .clang-format, and on any
# clang-tidy warning in src/.
set -euo pipefail
cd "$(dirname "$0")/.."

clang-format --dry-run --Werror src/*.cpp src/*.hpp tests/*.cc bench/*.cc bench/*.cpp fuzz/*.cc
cmake --preset default >/dev/null
clang-tidy --quiet -p build/default src/*.cpp
echo "style: formatting and clang-tidy clean"
