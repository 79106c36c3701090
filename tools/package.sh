#!/usr/bin/env bash
# Makes the release ZIPs: dist/Kestrune-<version>-win32.zip and -win64.zip,
# each with its own SHA-256 beside it (<zip>.sha256, as sha256sum writes it)
# and SHA256SUMS for the files inside, and prints their paths. Installs what
# is missing first (tools/setup.sh), then builds in release only what ships:
# Kestrune.dll and kestrune-probe.exe for each machine, in
# build/package-win32 and build/package-win64, without the tests, and packs
# each with the build's release_zip target (cmake/release_zip.py). Two clones
# of one commit make the same ZIP bytes: the DLL and the probe are
# reproducible builds, and the ZIP carries the commit's time, not the files'.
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
  rm -rf "$build/package"
  # The preset's toolchain, in a folder of its own, so that a developer's
  # build/win32 or build/win64 (with its tests) is left as it is.
  if ! { cmake --preset "$b" -B "$build" -DCMAKE_BUILD_TYPE=Release \
           -DKESTRUNE_TESTS=OFF -DKESTRUNE_BENCH=OFF &&
         cmake --build "$build" --parallel "$JOBS" --target release_zip; } >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "package: the $b package failed; the whole log is $log" >&2
    exit 1
  fi
  zip=$(find "$build/package" -maxdepth 1 -name "Kestrune-*-$b.zip")
  if [ -z "$zip" ] || [ ! -f "$zip.sha256" ]; then
    echo "package: release_zip made no $b ZIP with its .sha256 (log: $log)" >&2
    exit 1
  fi
  cp "$zip" "$zip.sha256" dist/
  made+=("$PWD/dist/$(basename "$zip")")
done
for zip in "${made[@]}"; do
  echo "$zip"
  echo "$zip.sha256"
done
