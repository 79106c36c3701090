#!/usr/bin/env bash
# The whole test run: set up, lint, build every preset, run every test
# natively and under Wine (the 32-bit and the 64-bit DLL), and end with one
# pass/fail summary. CI runs exactly this.
#
# The stages run side by side in three lanes, since the Wine tests mostly
# wait (on time-outs, leases, servers) while the rest only compute:
#   windows   win32 and win64 builds together, then both Wine suites together
#             (each in its own build folder, prefix and servers, on free ports)
#   native    native build and tests, ASan+UBSan, TSan      (niced)
#   checks    lint, then fuzzing                             (niced)
# The CPU-only lanes run at a lower priority, so they fill the time the Wine
# tests spend waiting rather than slow them down. Each stage writes its own
# log, build/logs/<stage>.log; the summary gives each stage's seconds.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
start=$(date +%s)

tools/setup.sh || { echo "setup failed"; exit 1; }

LOGS=build/logs
mkdir -p "$LOGS"
rm -f "$LOGS"/*.result

# slug NAME: the stage's file name.
slug() { tr -c 'A-Za-z0-9+\n' '-' <<<"$1" | sed -E 's/-+/-/g; s/^-|-$//g'; }

# suite NAME COMMAND...: runs one ctest suite; its counts go to the summary.
suite() {
  local name=$1; shift
  local file began rc line total=0 bad=0
  file=$LOGS/$(slug "$name")
  began=$(date +%s)
  "$@" >"$file.log" 2>&1
  rc=$?
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$file.log" | tail -1)
  if [ -n "$line" ]; then
    bad=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
  fi
  # A suite that failed without saying so, or said nothing, counts one failure.
  if { [ "$rc" -ne 0 ] || [ -z "$line" ]; } && [ "$bad" -eq 0 ]; then bad=1; total=$((total + 1)); fi
  printf '%s\t%s\t%s\t%s\t%s\n' "$name" $(( $(date +%s) - began )) $((total - bad)) "$bad" "$rc" \
    >"$file.result"
  echo "=== $name: $((total - bad)) passed, $bad failed ($(( $(date +%s) - began )) s, $file.log)"
}
# step NAME COMMAND...: a build step; a failure counts as one failed test.
step() {
  local name=$1; shift
  local file began rc
  file=$LOGS/$(slug "$name")
  began=$(date +%s)
  "$@" >"$file.log" 2>&1
  rc=$?
  printf '%s\t%s\t%s\t%s\t%s\n' "$name" $(( $(date +%s) - began )) 0 $((rc != 0)) "$rc" \
    >"$file.result"
  echo "=== $name: $([ "$rc" -eq 0 ] && echo done || echo FAILED) ($(( $(date +%s) - began )) s, $file.log)"
}
build() { cmake --preset "$1" >/dev/null && cmake --build --preset "$1"; }

windows_lane() {
  # Both builds first: each suite's probe tests use the other build's DLL
  # when it exists, so neither suite may start while the other still links.
  step "win32 build" build win32 &
  step "win64 build" build win64 &
  wait
  suite "win32 tests (Wine)" ctest --preset win32 &
  suite "win64 tests (64-bit Wine)" ctest --preset win64 &
  wait
}
native_lane() {
  step "native build" build native
  suite "native tests" ctest --preset native
  step "asan build" build asan
  suite "native tests under ASan+UBSan" ctest --preset asan
  step "tsan build" build tsan
  suite "concurrency tests under TSan" ctest --preset tsan
}
checks_lane() {
  step "lint (clang-tidy, cppcheck)" bash tools/lint.sh
  step "fuzzing (${KESTRUNE_FUZZ_SECONDS:-60} s a target)" tools/fuzz.sh "${KESTRUNE_FUZZ_SECONDS:-60}"
}

export LOGS
export -f slug suite step build native_lane checks_lane
windows_lane &
nice -n 10 bash -c native_lane &
nice -n 10 bash -c checks_lane &
wait

STAGES=("win32 build" "win64 build" "win32 tests (Wine)" "win64 tests (64-bit Wine)"
        "native build" "native tests" "asan build" "native tests under ASan+UBSan"
        "tsan build" "concurrency tests under TSan"
        "lint (clang-tidy, cppcheck)" "fuzzing (${KESTRUNE_FUZZ_SECONDS:-60} s a target)")
passed=0; failed=0; broken=()
echo
echo "=== summary ($(( $(date +%s) - start )) s, the stages side by side)"
for name in "${STAGES[@]}"; do
  result=$LOGS/$(slug "$name").result
  if [ ! -f "$result" ]; then  # the stage never finished: one failure
    printf '%6s s  %-36s %s\n' "?" "$name" "FAILED (did not finish)"
    failed=$((failed + 1)); broken+=("$name"); continue
  fi
  IFS=$'\t' read -r _ seconds good bad rc <"$result"
  if [ "$bad" -ne 0 ] || [ "$rc" -ne 0 ]; then verdict="FAILED: $bad failed (exit $rc)"
  elif [ "$good" -gt 0 ]; then verdict="ok, $good passed"
  else verdict="ok"; fi
  printf '%6s s  %-36s %s\n' "$seconds" "$name" "$verdict"
  passed=$((passed + good)); failed=$((failed + bad))
  [ "$bad" -eq 0 ] && [ "$rc" -eq 0 ] || broken+=("$name")
done
for name in "${broken[@]}"; do  # where each failure shows
  echo; echo "=== $name, the end of $LOGS/$(slug "$name").log:"
  tail -n 40 "$LOGS/$(slug "$name").log" 2>/dev/null
done
[ ${#broken[@]} -eq 0 ] || echo "failing: ${broken[*]}"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
