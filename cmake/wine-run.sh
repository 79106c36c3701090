#!/usr/bin/env bash
# Runs a Windows program under the Wine and prefix that wine-env.sh beside
# this script names, with no debug chatter. A copy in each Windows build
# folder is that build's CMAKE_CROSSCOMPILING_EMULATOR.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh"
exec "${KESTRUNE_WINE_PREFIX_CMD[@]}" "$KESTRUNE_WINE" "$@"
