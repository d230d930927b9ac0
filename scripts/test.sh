#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test.
# Usage: scripts/test.sh [ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

jobs=$(nproc)
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"

# Tests start the daemons they need themselves (private PulseAudio, cupsd,
# fake servers), each on loopback and in a temporary folder.
ctest --preset default -j "$jobs" "$@"
