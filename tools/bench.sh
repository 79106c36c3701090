#!/usr/bin/env bash
# The benchmark report: builds what it needs of the native, win32 and win64
# builds, times every export natively beside an empty call and the obvious
# implementation and counts its instructions with callgrind, times the same
# in each built Kestrune.dll under Wine (32-bit and 64-bit), lists each DLL's
# size, imports and exports, loads the shipped nginx time service with wrk
# (bench/capacity.py), and prints one markdown report (also written to
# build/bench-report.md). Takes two or three minutes.
#   bash tools/bench.sh            # everything
#   bash tools/bench.sh --no-wine  # without the DLL timings
#   bash tools/bench.sh --native build/n --win32 build/w32 --win64 build/w64
#                                  # other build folders (configured here
#                                  # as release builds if they are new)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
tools/setup.sh

native=build/native win32=build/win32 win64=build/win64
args=("$@")
while [ $# -gt 0 ]; do
  case "$1" in
    --native) native=$2; shift ;;
    --win32) win32=$2; shift ;;
    --win64) win64=$2; shift ;;
  esac
  shift
done

# configure FOLDER PRESET TOOLCHAIN: the preset for its own folder, else the
# same settings by hand.
configure() {
  [ -f "$1/CMakeCache.txt" ] && return
  if [ "$(realpath -m "$1")" = "$(realpath -m "build/$2")" ]; then
    cmake --preset "$2" >/dev/null
  else
    cmake -S . -B "$1" ${3:+-DCMAKE_TOOLCHAIN_FILE=$3} -DCMAKE_BUILD_TYPE=Release \
      -DKESTRUNE_TESTS=OFF >/dev/null
  fi
}
{
  configure "$native" native ""
  cmake --build "$native" -j2 --target entry_rules_bench trading_window_bench \
    gmt_offset_bench
  configure "$win32" win32 cmake/toolchain-mingw-i686.cmake
  cmake --build "$win32" -j2 --target Kestrune dll-bench kestrune-probe gmt_e2e_client \
    trust_test_ca
  configure "$win64" win64 cmake/toolchain-mingw-x86_64.cmake
  cmake --build "$win64" -j2 --target Kestrune dll-bench kestrune-probe gmt_e2e_client \
    trust_test_ca
} >&2
exec python3 bench/bench_report.py "${args[@]}"
