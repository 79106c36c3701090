#!/usr/bin/env bash
# The main job: set up, build Kestrune.dll for 32-bit and for 64-bit Windows,
# and show each build at work through its own kestrune-probe.exe under Wine:
# the entry rules, the trading window, the version, the self-test, and
# GetGmtOffset against a real time service (nginx on 127.0.0.1, reached as
# WinHTTP's proxy), its cache, and its fall-back to the clock.
#
# Everything it starts (nginx, each build's wineserver) is stopped on every
# way out, and nothing outside the build folders and one temporary folder
# is written. Exit status 0 when every answer was the one expected.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

BUILDS=(win32 win64)
PROBE_TIMEOUT=300   # s for one probe run; Wine may run under an emulator
WINE_TIMEOUT=600    # s to start or stop a build's wineserver (a new prefix is slow)
PROXY_VARS=(http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY)

unexpected=0
wine_build=""       # the build whose wineserver is running
nginx_pid=""
nginx_dir=""

heading() { printf '\n==== %s\n' "$*"; }
step() { printf '\n---- %s\n' "$*"; }
note() { printf '     %s\n' "$*"; }

# ---- cleaning up ------------------------------------------------------------

# True while process $1 runs (a zombie waiting to be reaped does not count).
running() {
  local stat
  stat=$(sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null) || return 1
  [ "${stat%% *}" != Z ]
}

stop_nginx() {
  if [ -n "$nginx_pid" ]; then
    kill -TERM "$nginx_pid" 2>/dev/null || true
    for _ in $(seq 100); do running "$nginx_pid" || break; sleep 0.1; done
    kill -KILL "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=""
  fi
  if [ -n "$nginx_dir" ]; then
    rm -rf "$nginx_dir"
    nginx_dir=""
  fi
}

stop_wine() {
  if [ -n "$wine_build" ]; then
    timeout "$WINE_TIMEOUT" "build/$wine_build/wine-session.sh" stop || true
    wine_build=""
  fi
}

cleanup() {
  set +e
  stop_nginx
  stop_wine
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# ---- running the probe --------------------------------------------------------

# probe BUILD [VAR=VALUE...] -- ARGS...: runs kestrune-probe.exe of BUILD
# with ARGS, no proxy variables but the ones given; echoes the command line
# and prints its output, which it also leaves in $out.
probe() {
  local build=$1 env_args=() shown=()
  shift
  while [ "$1" != "--" ]; do env_args+=("$1"); shown+=("$1"); shift; done
  shift
  local unset_args=()
  for v in "${PROXY_VARS[@]}"; do unset_args+=(-u "$v"); done
  echo "\$ ${shown[*]}${shown[*]:+ }kestrune-probe $*"
  local status=0
  out=$(cd "build/$build" &&
        timeout "$PROBE_TIMEOUT" env "${unset_args[@]}" "${env_args[@]}" \
          ./wine-run.sh kestrune-probe.exe "$@" </dev/null 2>&1) || status=$?
  [ -z "$out" ] || printf '%s\n' "$out"
  if [ "$status" -ne 0 ]; then
    echo "!!   kestrune-probe exited with status $status"
    unexpected=$((unexpected + 1))
  fi
}

# expect TEXT: the last probe output must contain TEXT.
expect() {
  if [[ "$out" != *"$1"* ]]; then
    printf '!!   expected: %s\n' "$1"
    unexpected=$((unexpected + 1))
  fi
}

# example BUILD WANT ARGS...: one probe run whose output must contain WANT.
example() {
  local build=$1 want=$2
  shift 2
  probe "$build" -- "$@"
  expect "$want"
}

# ---- nginx as the time service ------------------------------------------------

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The shipped server block as it stands, but listening on 127.0.0.1:PORT
# only (its IPv6 line goes; it answers any host name, the DLL's too), inside
# a configuration that keeps every file nginx writes in DIR.
nginx_conf() {
  local dir=$1 port=$2
  cat <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 64; }
http {
    access_log $dir/access.log;
    client_body_temp_path $dir/client_body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
EOF
  awk -v port="$port" '
    /^server[ \t]*\{/ { block = 1 }
    !block { next }
    /^[ \t]*listen[ \t]+\[::\]/ { next }
    /^[ \t]*listen[ \t]/ { sub(/listen[ \t]+[0-9]+/, "listen 127.0.0.1:" port) }
    { print "    " $0 }' tools/nginx-time-service.conf
  echo "}"
}

# start_nginx: nginx in the foreground on a free port of 127.0.0.1;
# sets nginx_pid, nginx_dir and nginx_port. nginx gets SIGTERM if this
# script dies without its trap running (SIGKILL).
start_nginx() {
  local nginx
  nginx=$(command -v nginx || echo /usr/sbin/nginx)
  nginx_dir=$(mktemp -d "${TMPDIR:-/tmp}/kestrune-nginx-XXXXXX")
  for _ in 1 2 3 4 5; do  # the free port may be taken in between
    nginx_port=$(free_port)
    nginx_conf "$nginx_dir" "$nginx_port" >"$nginx_dir/nginx.conf"
    if [ "$(grep -c 'listen' "$nginx_dir/nginx.conf")" -ne 1 ] ||
       ! grep -Eq "listen 127\.0\.0\.1:$nginx_port[ ;]" "$nginx_dir/nginx.conf"; then
      echo "examples: tools/nginx-time-service.conf must hold one server block with one listen line on a port (and one on [::])" >&2
      exit 1
    fi
    setpriv --pdeathsig TERM -- "$nginx" -p "$nginx_dir/" -c "$nginx_dir/nginx.conf" \
      -e "$nginx_dir/error.log" </dev/null >/dev/null 2>&1 &
    nginx_pid=$!
    for _ in $(seq 150); do  # up to 15 s
      running "$nginx_pid" || break
      if timeout 1 bash -c ": </dev/tcp/127.0.0.1/$nginx_port" 2>/dev/null; then
        return 0
      fi
      sleep 0.1
    done
    kill -KILL "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=""
  done
  echo "examples: nginx did not start:" >&2
  cat "$nginx_dir/error.log" >&2 2>/dev/null || true
  exit 1
}

# ---- one build ------------------------------------------------------------------

build() {
  local b=$1 log="build/$1/examples-build.log" start=$SECONDS
  step "Configure and build what runs here (cmake --preset $b; cmake --build --preset $b --target Kestrune kestrune-probe)"
  mkdir -p "build/$b"
  # Only the DLL and the probe: the test suites are CI's, not the examples'.
  if ! { cmake --preset "$b" &&
         cmake --build --preset "$b" --target Kestrune kestrune-probe; } >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "examples: the $b build failed; the whole log is $log" >&2
    exit 1
  fi
  note "build/$b/Kestrune.dll, $(stat -c %s "build/$b/Kestrune.dll") bytes, in $((SECONDS - start)) s (log: $log)"
}

examples() {
  local b=$1
  step "Start Wine for this build (prefix build/$b/wineprefix)"
  wine_build=$b
  if ! timeout "$WINE_TIMEOUT" "build/$b/wine-session.sh" start; then
    echo "examples: Wine did not start for $b" >&2
    exit 1
  fi
  note "ready"

  step "Version: the DLL the probe loaded, and the machine it is built for"
  example "$b" "$2 DLL" --version

  step "Entry rules: 1 = a position may be opened in that direction"
  example "$b" "open_buy = 1"  open_buy  1.3002 1.3    4 1 -0.2 1.3012 10 0.0001 1
  example "$b" "open_sell = 0" open_sell 1.3002 1.3    4 1 -0.2 1.3012 10 0.0001 1
  example "$b" "open_sell = 1" open_sell 1.3003 1.3001 4 1  0.2 1.3012 10 0.0001 1
  note "the spread 0.5 equals the limit 2 x 0.25, and must be below it:"
  example "$b" "open_buy = 0"  open_buy  1.5    1.0    2 1 -0.2 2.0     0 0.25   1

  step "Trading window: 1 = inside the nightly UTC window, outside the blackout days"
  note "Monday to Saturday 22:00-22:24, Sunday 22:30-22:59; shut on 17 and 27 October, 1 and 23 November."
  example "$b" "trade_time = 1" trade_time 2024-01-08T22:10:00Z
  example "$b" "trade_time = 0" trade_time 2024-01-07T22:10:00Z
  example "$b" "trade_time = 0" trade_time 2023-10-17T22:10:00Z

  step "Self-test: every export against known answers"
  example "$b" " passed, 0 failed" selftest

  gmt "$b"
  stop_wine
}

# GetGmtOffset against nginx, then against nothing.
gmt() {
  local b=$1 host wall
  host=$(sed -n 's/^KESTRUNE_SERVICE_HOST:[A-Z]*=//p' "build/$b/CMakeCache.txt")
  start_nginx
  local proxy="http://127.0.0.1:$nginx_port"
  step "GetGmtOffset from a time service: nginx on 127.0.0.1:$nginx_port as WinHTTP's proxy"
  note "GetGmtOffset takes a clock reading (wall time) and tells how many hours it is"
  note "off GMT. The DLL asks http://$host/access/gmt.php; http_proxy sends"
  note "that to this nginx, which runs the server block of tools/nginx-time-service.conf."
  wall=$(date -u -d '+5 hours 30 minutes' +%Y-%m-%dT%H:%M:%SZ)
  note "UTC now $(date -u +%H:%M:%S); wall time $wall, as a clock in India reads (5.50 h)"
  note "Two calls in ONE process: the DLL caches the answer for as long as it is loaded."
  probe "$b" "http_proxy=$proxy" -- GetGmtOffset "$wall" 1 --calls 2
  expect "call 1 of 2 (first in this process):  GetGmtOffset = 1 (GMT_FROM_SERVER), offset_hours = 5.50"
  expect "call 2 of 2 (repeat in this process): GetGmtOffset = 1 (GMT_FROM_SERVER), offset_hours = 5.50"

  local requests
  requests=$(grep -c . "$nginx_dir/access.log" 2>/dev/null || true)
  requests=${requests:-0}
  if [ "$requests" -eq 1 ]; then
    note "nginx's access log holds one request: the repeat was answered from the DLL's cache."
  else
    note "nginx's access log holds $requests requests:"
  fi
  sed 's/^/       /' "$nginx_dir/access.log" 2>/dev/null || true
  # The DLL gives WinHTTP the port as its number, and Wine then writes it
  # into a proxy's request line: http://host:80/ names the same resource.
  if [ "$requests" -ne 1 ] ||
     ! grep -qE "\"POST http://${host//./\\.}(:80)?/access/gmt\\.php HTTP/1\\.1\"" "$nginx_dir/access.log"; then
    echo "!!   expected exactly one request: POST http://$host/access/gmt.php"
    unexpected=$((unexpected + 1))
  fi

  stop_nginx
  step "GetGmtOffset with the service gone: nginx stopped, a fresh process"
  wall=$(date -u -d '+2 hours' +%Y-%m-%dT%H:%M:%SZ)
  note "UTC now $(date -u +%H:%M:%S); wall time $wall, 2 hours ahead of UTC (2.00 h)"
  note "Nothing answers at $proxy: the DLL falls back to this machine's clock."
  probe "$b" "http_proxy=$proxy" -- GetGmtOffset "$wall" 1
  expect "GetGmtOffset = 4 (GMT_FROM_CLOCK), offset_hours = 2.00"
}

# ---- the job --------------------------------------------------------------------

heading "Kestrune examples: Kestrune.dll for 32-bit and 64-bit terminals, under Wine"
step "Set up (tools/setup.sh installs only what is missing)"
tools/setup.sh
note "ready"

for b in "${BUILDS[@]}"; do
  bits=${b#win}
  heading "$b: the $bits-bit Kestrune.dll (build/$b)"
  build "$b"
  examples "$b" "$bits-bit"
done

echo
if [ "$unexpected" -eq 0 ]; then
  echo "==== Done in $SECONDS s: every answer was the one expected."
else
  echo "==== Done in $SECONDS s: $unexpected answer(s) were NOT the ones expected (marked !!)."
  exit 1
fi
