# Sourced by the Wine wrappers beside it. In cmake/ it serves the hand-run
# scripts in tools/ with the win32 build's own prefix; every Windows build
# folder has its own wine-env.sh instead, made from wine-env.sh.in.
kestrune_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export WINEPREFIX="${WINEPREFIX:-$kestrune_root/build/win32/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEARCH=win32
KESTRUNE_WINE=wine
mkdir -p "$WINEPREFIX"
