#!/usr/bin/env bash
# Static analysis of the product code (module/, rules/, gmt/) and the probe:
# clang-tidy with the checks in .clang-tidy, and cppcheck. Passes only with no
# finding at all. A finding that is wrong on reading is silenced on its own
# line, with the reason beside it: // NOLINT(check) or
# // cppcheck-suppress id.
#   bash tools/lint.sh                      # all cores
#   KESTRUNE_LINT_JOBS=1 bash tools/lint.sh # one file at a time
# The files and their flags come from compile databases of two configured,
# never built, folders: build/lint/win32 (the mingw i686 build: the DLL, every
# Windows file and the probe) and build/lint/native (the host's own platform
# files). clang-tidy parses the Windows files as clang for i686-w64-mingw32,
# with the mingw compiler's own C++ and Windows headers.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
start=$(date +%s)
jobs=${KESTRUNE_LINT_JOBS:-$(nproc)}

die() { echo "lint: $*" >&2; exit 2; }
tidy=$(command -v clang-tidy-14 || command -v clang-tidy) ||
  die "no clang-tidy (tools/setup.sh installs it)"
command -v cppcheck >/dev/null || die "no cppcheck (tools/setup.sh installs it)"

# configure FOLDER [ARGS...]: a compile database of the product and the
# probe, without tests or benchmarks. Re-run every time: cheap, and the
# database follows new or moved files.
configure() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    -DKESTRUNE_TESTS=OFF -DKESTRUNE_BENCH=OFF "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log" >&2; die "cmake could not configure $dir"; }
}
mkdir -p build/lint
configure build/lint/win32 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake \
  -DCMAKE_CXX_USE_RESPONSE_FILE_FOR_INCLUDES=OFF
configure build/lint/native

# files DB: the C++ sources a compile database names, one a line.
files() {
  python3 -c 'import json, sys
for e in json.load(open(sys.argv[1])): print(e["file"])' "$1/compile_commands.json"
}
win32_files=$(files build/lint/win32 | sort -u)
native_only=$(comm -13 <(echo "$win32_files") <(files build/lint/native | sort -u))

# The mingw compiler's C++ and Windows header folders, for clang in its place.
# Its own folder of compiler headers (intrinsics) is left for clang's.
mingw_cxx=$(python3 -c 'import json, shlex, sys
print(shlex.split(json.load(open(sys.argv[1]))[0]["command"])[0])' \
  build/lint/win32/compile_commands.json)
mingw_args=(--extra-arg-before=--target=i686-w64-mingw32 --extra-arg=-nostdinc)
while read -r dir; do
  dir=$(realpath "$dir")
  case "$dir" in
    */lib/gcc/*/include | */lib/gcc/*/include-fixed) ;;
    *) mingw_args+=("--extra-arg=-isystem$dir") ;;
  esac
done < <("$mingw_cxx" -xc++ -E -v /dev/null 2>&1 >/dev/null |
         sed -n '/^#include <...>/,/^End of search list/{/^ /s/^ //p}')
mingw_args+=("--extra-arg=-isystem$(clang++-14 -print-resource-dir 2>/dev/null ||
                                    clang++ -print-resource-dir)/include")

out=build/lint/out
rm -rf "$out"; mkdir -p "$out"

# tidy_all DB ARGS... < files: clang-tidy over each file, $jobs at a time, each
# file's diagnostics kept apart so that they print whole; a file with a
# finding (or one clang cannot parse) leaves a .failed mark beside its log.
tidy_all() {
  local db=$1; shift
  xargs -r -P "$jobs" -I{} sh -c '
    f=$1 db=$2; shift 2
    log="$0/$(echo "$f" | tr / _).log"
    "$@" -p "$db" --quiet "$f" >"$log" 2>&1 || : >"$log.failed"
  ' "$out" {} "$db" "$tidy" "$@"
}
tidy_count=$(( $(grep -c . <<<"$win32_files") + $(grep -c . <<<"$native_only") ))
echo "lint: clang-tidy ($("$tidy" --version | sed -n 's/.*LLVM version //p')) over $tidy_count files, $jobs at a time"
tidy_start=$(date +%s)
echo "$win32_files" | tidy_all build/lint/win32 "${mingw_args[@]}"
[ -z "$native_only" ] || echo "$native_only" | tidy_all build/lint/native
tidy_failed=0
for failed in "$out"/*.failed; do
  [ -e "$failed" ] || continue
  tidy_failed=$((tidy_failed + 1))
  grep -v -e '^[0-9]* warnings\? generated\.$' -e '^[0-9]* warnings\? and [0-9]* errors\? generated\.$' \
    "${failed%.failed}"
done
tidy_seconds=$(( $(date +%s) - tidy_start ))

# cppcheck: its warning, performance and portability classes (errors are
# always on). Its style class is left out: taste (a loop or an algorithm, a
# variable's scope) and misreadings of the constexpr tables.
cppcheck_run() {
  cppcheck --project="$1/compile_commands.json" "${@:2}" --std=c++20 \
    --enable=warning,performance,portability --inline-suppr --error-exitcode=1 \
    --quiet --template='{file}:{line}:{column}: {severity}: {message} [{id}]' 2>&1
}
echo "lint: $(cppcheck --version)"
cppcheck_start=$(date +%s)
cppcheck_failed=0
cppcheck_run build/lint/win32 --platform=win32A --library=windows -j "$jobs" ||
  cppcheck_failed=1
if [ -n "$native_only" ]; then
  # One process: cppcheck 2.10 with -j matches no --file-filter. Its paths
  # are relative to here, as the --project path is.
  filters=(); while read -r f; do filters+=("--file-filter=${f#"$PWD"/}"); done <<<"$native_only"
  cppcheck_run build/lint/native --library=posix "${filters[@]}" || cppcheck_failed=1
fi
cppcheck_seconds=$(( $(date +%s) - cppcheck_start ))

# libstdc++ 12's waits on its atomic wait (std::latch, std::barrier, the
# semaphores, std::atomic_wait) lose wake-ups in the mingw builds: they read
# the value outside their lock before they sleep. The tests and the probe are
# built there, so nothing tracked may use them (tests/deadline.h has a start
# line instead).
waits_failed=0
if git ls-files -z -- '*.cpp' '*.h' |
   xargs -0 grep -nE '#include <(latch|barrier|semaphore)>|std::(latch|barrier|counting_semaphore|binary_semaphore|atomic_wait|atomic_notify)' |
   grep -vE '^[^:]+:[0-9]+:[[:space:]]*//'; then
  echo "lint: the waits above lose wake-ups under mingw's libstdc++ 12; use a mutex and a condition variable"
  waits_failed=1
fi

times="$(( $(date +%s) - start )) s: clang-tidy $tidy_seconds s, cppcheck $cppcheck_seconds s"
if [ "$tidy_failed" -eq 0 ] && [ "$cppcheck_failed" -eq 0 ] && [ "$waits_failed" -eq 0 ]; then
  echo "lint: no findings ($times)"
  exit 0
fi
verdict() { [ "$1" -eq 0 ] && echo "no findings" || echo "$2"; }
echo "lint: FAILED: clang-tidy $(verdict "$tidy_failed" "findings in $tidy_failed files")," \
     "cppcheck $(verdict "$cppcheck_failed" findings)," \
     "libstdc++ waits $(verdict "$waits_failed" found) ($times)"
exit 1
