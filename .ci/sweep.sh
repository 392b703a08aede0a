#!/usr/bin/env bash
# Runs the allocation-failure sweep under AddressSanitizer with its leak
# checker, and prints how many failure points it tried. (The asan workflow
# runs it too, as one ctest case; this shows the figure.) Builds the asan
# preset's allocation test binary under build/asan. Exits non-zero on any
# finding.
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/sanitizer-env.sh

cmake --preset asan > /dev/null
cmake --build --preset asan --target halvex_allocation_tests
use_test_preset_environment asan
build/asan/tests/halvex_allocation_tests \
  --gtest_filter='LiveMediaServiceAllocationSweep.*'
