#!/usr/bin/env bash
# Builds the fuzz preset (clang, ASan + UBSan + libFuzzer) and runs the live
# media fuzzer from the committed seeds for a bounded time. Exits non-zero on
# any finding (crash, sanitizer report, leak, model mismatch, time-out).
#
#   FUZZ_SECONDS   how long to fuzz (default 60)
#   RTMP_FUZZ_SECONDS  how long to fuzz the RTMP session layer after it
#                  (default 30), from fuzz/rtmp-corpus
#   FUZZ_CORPUS    a corpus folder to keep and grow across runs (default: a
#                  fresh copy of fuzz/corpus under build/fuzz each run)
#   INGEST_FUZZ_SECONDS  how long to fuzz the server's ingest after it
#                  (default 30), from fuzz/ingest-corpus
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/sanitizer-env.sh

seconds="${FUZZ_SECONDS:-60}"
build=build/fuzz
cmake --preset fuzz > /dev/null
cmake --build --preset fuzz

corpus="${FUZZ_CORPUS:-$build/corpus-run}"
if [[ -z "${FUZZ_CORPUS:-}" ]]; then
  rm -rf "$corpus"
fi
mkdir -p "$corpus" "$build/artifacts"
cp -n fuzz/corpus/* "$corpus/"
log="$build/fuzz.log"

status=0
use_test_preset_environment fuzz
"$build/fuzz/halvex_live_media_fuzzer" \
  -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
  -artifact_prefix="$build/artifacts/" "$corpus" > "$log" 2>&1 || status=$?

executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
inputs=$(find "$corpus" -type f | wc -l)
seeds=$(find fuzz/corpus -type f | wc -l)
echo "fuzz: ${executions:-0} executions in ${seconds} s (${speed:-0}/s), corpus ${inputs} inputs from ${seeds} seeds"
if [[ $status -ne 0 ]]; then
  echo "fuzz: FINDING (exit $status); the input is under $build/artifacts/" >&2
  tail -n 60 "$log" >&2
  exit 1
fi

# The server's ingest: publish bodies through the real demuxer and remuxer
# into a service. It needs the tools, which the fuzz preset does not build,
# so it has a build of its own with the same flags.
ingest_seconds="${INGEST_FUZZ_SECONDS:-30}"
ingest_build=build/fuzz-ingest
cmake --preset fuzz -B "$ingest_build" -DHALVEX_BUILD_FUZZ=OFF \
  -DHALVEX_BUILD_TOOLS=ON -DHALVEX_BUILD_INGEST_FUZZER=ON > /dev/null
cmake --build "$ingest_build" --target halvex_ingest_fuzzer
ingest_corpus="$ingest_build/corpus-run"
rm -rf "$ingest_corpus"
mkdir -p "$ingest_corpus" "$ingest_build/artifacts"
cp fuzz/ingest-corpus/* "$ingest_corpus/"
ingest_log="$ingest_build/fuzz.log"
status=0
"$ingest_build/tools/server/halvex_ingest_fuzzer" \
  -max_total_time="$ingest_seconds" -timeout=30 -rss_limit_mb=4096 \
  -print_final_stats=1 -artifact_prefix="$ingest_build/artifacts/" \
  "$ingest_corpus" > "$ingest_log" 2>&1 || status=$?
executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$ingest_log" | tail -1)
speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$ingest_log" | tail -1)
echo "ingest fuzz: ${executions:-0} executions in ${ingest_seconds} s (${speed:-0}/s) from $(find fuzz/ingest-corpus -type f | wc -l) seeds"
if [[ $status -ne 0 ]]; then
  echo "ingest fuzz: FINDING (exit $status); the input is under $ingest_build/artifacts/" >&2
  tail -n 60 "$ingest_log" >&2
  exit 1
fi

# The RTMP session layer: chunk stream, AMF0 and the publish sequence, from
# sessions recorded from real clients (fuzz/record_rtmp_seeds.py).
rtmp_seconds="${RTMP_FUZZ_SECONDS:-30}"
rtmp_corpus="$build/rtmp-corpus-run"
rm -rf "$rtmp_corpus"
mkdir -p "$rtmp_corpus"
cp fuzz/rtmp-corpus/* "$rtmp_corpus/"
rtmp_log="$build/rtmp-fuzz.log"
status=0
"$build/fuzz/halvex_rtmp_fuzzer" \
  -max_total_time="$rtmp_seconds" -timeout=30 -print_final_stats=1 \
  -artifact_prefix="$build/artifacts/" "$rtmp_corpus" > "$rtmp_log" 2>&1 || status=$?
executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$rtmp_log" | tail -1)
speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$rtmp_log" | tail -1)
echo "rtmp fuzz: ${executions:-0} executions in ${rtmp_seconds} s (${speed:-0}/s) from $(find fuzz/rtmp-corpus -type f | wc -l) recorded sessions"
if [[ $status -ne 0 ]]; then
  echo "rtmp fuzz: FINDING (exit $status); the input is under $build/artifacts/" >&2
  tail -n 60 "$rtmp_log" >&2
  exit 1
fi
