#!/usr/bin/env bash
# Sets up, builds and starts the daemon in the foreground. Run it from a terminal
# of the X11 desktop to be controlled (DISPLAY must name that display).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target pellam-remote-server
exec ./build/default/pellam-remote-server
