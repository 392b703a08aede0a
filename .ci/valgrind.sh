#!/usr/bin/env bash
# Runs the core test binaries once under valgrind's memcheck: any invalid
# access, use of uninitialised memory, or definite or indirect leak fails the
# run. Uses the default preset's build (g++, optimised with debug info:
# the one the README's test command makes), building only these binaries.
# The allocation tests stay out: they replace operator new, and memcheck
# must see the ordinary one.
#
#   VALGRIND_GTEST_FILTER   a --gtest_filter for slow cases (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset default > /dev/null
cmake --build --preset valgrind

filter="${VALGRIND_GTEST_FILTER:-*}"
for binary in halvex_live_media_tests halvex_platform_tests; do
  echo "valgrind: $binary"
  # --fair-sched: memcheck runs one thread at a time, and the tests' threads
  # hand work to each other; without it one may starve another for long.
  valgrind --error-exitcode=1 --leak-check=full \
    --errors-for-leak-kinds=definite,indirect \
    --show-leak-kinds=definite,indirect --fair-sched=yes --num-callers=30 \
    "build/default/tests/$binary" --gtest_filter="$filter"
done
echo "valgrind: no errors and no leaks"
