#!/usr/bin/env bash
# Runs the teardown-race soak: SOAK_SECONDS (default 30) under
# ThreadSanitizer, then SOAK_ASAN_SECONDS (default 10; 0 skips it) under
# AddressSanitizer, whose leak checker sees what the soak's own count of
# packet copies does not. Each builds its own preset under build/. Exits
# non-zero on any finding: a failed check, a race, a leak, or the watchdog's
# abort on a stall.
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/sanitizer-env.sh

tsan_seconds="${SOAK_SECONDS:-30}"
asan_seconds="${SOAK_ASAN_SECONDS:-10}"

cmake --preset tsan > /dev/null
cmake --build --preset tsan --target halvex_soak_tests
echo "soak: ThreadSanitizer, ${tsan_seconds} s"
(use_test_preset_environment tsan
 HALVEX_SOAK_SECONDS="$tsan_seconds" build/tsan/tests/halvex_soak_tests)

if [[ "$asan_seconds" != "0" ]]; then
  cmake --preset asan > /dev/null
  cmake --build --preset asan --target halvex_soak_tests
  echo "soak: AddressSanitizer, ${asan_seconds} s"
  (use_test_preset_environment asan
   HALVEX_SOAK_SECONDS="$asan_seconds" build/asan/tests/halvex_soak_tests)
fi
