#!/usr/bin/env bash
# Installs what is needed, builds everything and opens Tavren on a local demo
# room (tools/demo/demo.sh): the login window, the demo accounts' log-in and
# the room page. Every service it starts is stopped when Tavren ends.
# Usage: scripts/run.sh [--web URL]   (--web: a real web service instead)
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"

# Links from web pages ("quorveltavren:") start the built program.
./scripts/install-url-handler.sh build/default/bin
exec tools/demo/demo.sh build/default "$@"
