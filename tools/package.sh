#!/usr/bin/env bash
# Makes the release ZIPs: dist/Kestrune-<version>-win32.zip and -win64.zip,
# each with its SHA-256 beside it (<zip>.sha256, as sha256sum writes it), and
# prints their paths. Installs what is missing first (tools/setup.sh), then
# builds in release only what ships: Kestrune.dll and kestrune-probe.exe for
# each machine, in build/package-win32 and build/package-win64, without the
# tests. Two clones of one commit make ZIPs of the same contents (the DLL and
# the probe are reproducible builds, the rest are source files).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

JOBS=${JOBS:-2}

tools/setup.sh
mkdir -p dist
made=()
for b in win32 win64; do
  build="build/package-$b"
  log="$build/package.log"
  mkdir -p "$build"
  # The preset's toolchain, in a folder of its own, so that a developer's
  # build/win32 or build/win64 (with its tests) is left as it is.
  if ! { cmake --preset "$b" -B "$build" -DCMAKE_BUILD_TYPE=Release \
           -DKESTRUNE_TESTS=OFF -DKESTRUNE_BENCH=OFF &&
         cmake --build "$build" --parallel "$JOBS" --target Kestrune kestrune-probe &&
         cpack --config "$build/CPackConfig.cmake" -G ZIP -B "$PWD/dist"; } >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "package: the $b package failed; the whole log is $log" >&2
    exit 1
  fi
  rm -rf dist/_CPack_Packages
  zip=$(sed -n 's/^CPack: - package: \(.*\.zip\) generated\.$/\1/p' "$log")
  if [ -z "$zip" ] || [ ! -f "$zip" ] || [ ! -f "$zip.sha256" ]; then
    echo "package: cpack made no $b ZIP with its .sha256 (log: $log)" >&2
    exit 1
  fi
  made+=("$zip")
done
for zip in "${made[@]}"; do
  echo "$zip"
  echo "$zip.sha256"
done
