#!/usr/bin/env bash
# Builds the fuzz preset (clang, ASan + UBSan + libFuzzer) once and runs each
# fuzz target from its committed seeds for a bounded time, one after the
# other. Exits non-zero on the first finding (crash, sanitizer report, leak,
# model mismatch, time-out).
#
#   FUZZ_SECONDS         the live media module (default 60), from fuzz/corpus
#   FUZZ_CORPUS          a corpus folder to keep and grow across runs of the
#                        module's fuzzer (default: a fresh copy of the seeds
#                        under build/fuzz each run)
#   INGEST_FUZZ_SECONDS  the server's ingest (default 30), from
#                        fuzz/ingest-corpus
#   RTMP_FUZZ_SECONDS    the RTMP session layer (default 30), from
#                        fuzz/rtmp-corpus
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/sanitizer-env.sh

build=build/fuzz
cmake --preset fuzz > /dev/null
cmake --build --preset fuzz
use_test_preset_environment fuzz
mkdir -p "$build/artifacts"

# run_fuzzer NAME BINARY SEEDS SECONDS [CORPUS [libFuzzer options...]]
#   fuzzes BINARY for SECONDS from the seeds in SEEDS, growing CORPUS (by
#   default a fresh folder build/fuzz/NAME-corpus; a given one is kept and
#   only gains the seeds it lacks), and prints what it did in one line. On a
#   finding it prints the end of the fuzzer's log and exits the script.
run_fuzzer() {
  local name=$1 binary=$2 seeds=$3 seconds=$4 corpus=${5:-}
  shift $(($# < 5 ? $# : 5))
  if [[ -z "$corpus" ]]; then
    corpus="$build/$name-corpus"
    rm -rf "$corpus"
  fi
  mkdir -p "$corpus"
  cp -n "$seeds"/* "$corpus/"
  local log="$build/$name-fuzz.log" status=0
  "$binary" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$name-" "$@" "$corpus" \
    > "$log" 2>&1 || status=$?
  local executions speed
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  echo "$name fuzz: ${executions:-0} executions in $seconds s (${speed:-0}/s)," \
    "corpus $(find "$corpus" -type f | wc -l) inputs from" \
    "$(find "$seeds" -type f | wc -l) seeds"
  if [[ $status -ne 0 ]]; then
    echo "$name fuzz: FINDING (exit $status); the input is under $build/artifacts/" >&2
    tail -n 60 "$log" >&2
    exit 1
  fi
}

run_fuzzer module "$build/fuzz/halvex_live_media_fuzzer" fuzz/corpus \
  "${FUZZ_SECONDS:-60}" "${FUZZ_CORPUS:-}"
# Publish bodies through the real demuxer and remuxer into a running service;
# FFmpeg's demuxer takes more memory than libFuzzer's default allows.
run_fuzzer ingest "$build/fuzz/halvex_ingest_fuzzer" fuzz/ingest-corpus \
  "${INGEST_FUZZ_SECONDS:-30}" "" -rss_limit_mb=4096
# Chunk stream, AMF0 and the publish sequence, from sessions recorded from
# real clients (fuzz/record_rtmp_seeds.py).
run_fuzzer rtmp "$build/fuzz/halvex_rtmp_fuzzer" fuzz/rtmp-corpus \
  "${RTMP_FUZZ_SECONDS:-30}"
