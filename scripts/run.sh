#!/usr/bin/env bash
# Installs what is needed, builds everything and runs the deliverables built
# so far (each shows its usage text when started without arguments).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"

bin=build/default/bin
# Links from web pages ("quorveltavren:") start the built program.
if [ -x "$bin/Tavren" ]; then ./scripts/install-url-handler.sh "$bin"; fi
ran=0
for prog in LessonFileService KRPrinterDocument KRUpdate DepthCamHost Tavren; do
  if [ -x "$bin/$prog" ]; then
    echo "== $prog"
    "$bin/$prog" "$@" || true
    ran=1
  fi
done
[ $ran -eq 1 ] || echo "No deliverable is built yet; the libraries and tests are in build/default."
