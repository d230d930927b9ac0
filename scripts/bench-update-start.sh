#!/usr/bin/env bash
# KRUpdate's start-up, measured on a private Xvfb against the fake web service
# serving a signed update: time from start to the first window (the question
# whether to update) and the updater's resident memory (RSS and PSS) there.
# Also counts the libraries it loads from the browser engine, the sound
# server client, the codec libraries and the secret service (should be 0).
# Prints the medians of RUNS runs (default 10).
#
# Usage: scripts/bench-update-start.sh [BUILD_DIR] [RUNS]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build/default}" && pwd)
runs=${2:-10}
for tool in Xvfb xdotool openssl; do
  command -v "$tool" >/dev/null || { echo "bench-update-start: $tool is needed" >&2; exit 2; }
done
for f in "$build/bin/KRUpdate" "$build/peers/fake_web" "$build/bin/updsign"; do
  [ -x "$f" ] || { echo "bench-update-start: $f is missing (build it first)" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kr_bench_upd_XXXXXX")
xvfb_pid=""
web_pid=""
upd_pid=""
cleanup() {
  [ -n "$upd_pid" ] && kill -KILL "$upd_pid" 2>/dev/null && wait "$upd_pid" 2>/dev/null
  [ -n "$web_pid" ] && kill -TERM "$web_pid" 2>/dev/null && wait "$web_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill -TERM "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A test certificate authority and a server certificate for 127.0.0.1.
cd "$work"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench-ca -keyout ca.key -out ca.pem \
  -addext basicConstraints=critical,CA:TRUE >/dev/null 2>&1
openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout srv.key -out srv.csr >/dev/null 2>&1
printf 'subjectAltName=IP:127.0.0.1\n' > srv.ext
openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile srv.ext \
  -out srv.pem >/dev/null 2>&1

# The update: one data file of version 2, the list signed with a fresh key.
mkdir -p srv/data prog run
"$build/bin/updsign" keygen sign.key prog/KRUpdate.pub >/dev/null
head -c 100000 /dev/urandom > srv/data/d.bin
head -c 100000 /dev/urandom > srv/Tavren
printf 'changes\n' > srv/verLog.txt
printf '[Version:1.0.0.2]\nTavren=2\ndata\\d.bin=2\n' > srv/version.ini
"$build/bin/updsign" sign sign.key srv/version.ini >/dev/null
printf '[Version:1.0.0.0]\nTavren=1\n' > prog/version.ini
cp "$build/bin/KRUpdate" prog/KRUpdate

"$build/peers/fake_web" --files /upd "$work/srv" --tls srv.pem srv.key > web.out 2>&1 &
web_pid=$!
for _ in $(seq 200); do grep -q '^READY' web.out 2>/dev/null && break; sleep 0.05; done
tls_port=$(awk '/^READY/ {print $3; exit}' web.out)
[ -n "$tls_port" ] || { echo "bench-update-start: the fake web service did not start" >&2; exit 1; }

exec 3> display
Xvfb -displayfd 3 -screen 0 1366x768x24 -nolisten tcp > xvfb.log 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s display ] && break; sleep 0.05; done
exec 3>&-
export DISPLAY=":$(cat display)" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$work/run" TAVREN_CA_FILE="$work/ca.pem"
chmod 0700 "$work/run"

now_ms() { date +%s%3N; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
: > rows
for run in $(seq "$runs"); do
  rm -rf prog/_upd prog/KRUpdate.log
  start=$(now_ms)
  "$work/prog/KRUpdate" Tavren "https://127.0.0.1:$tls_port/upd" > upd.out 2>&1 &
  upd_pid=$!
  shown=""
  for _ in $(seq 1200); do
    if [ -n "$(xdotool search --onlyvisible --pid "$upd_pid" 2>/dev/null)" ]; then shown=$(now_ms); break; fi
    kill -0 "$upd_pid" 2>/dev/null || break
    sleep 0.01
  done
  [ -n "$shown" ] || { echo "bench-update-start: no window in run $run" >&2; cat upd.out >&2; exit 1; }
  sleep 0.5  # the window settles before its memory is read
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$upd_pid/status")
  pss=$(awk '/^Pss:/ {print $2}' "/proc/$upd_pid/smaps_rollup")
  libs=$(grep -c 'WebEngine\|libpulse\|libav\|libsecret' "/proc/$upd_pid/maps" || true)
  echo "$((shown - start)) $rss $pss $libs" >> rows
  kill -KILL "$upd_pid" 2>/dev/null || true
  wait "$upd_pid" 2>/dev/null || true
  upd_pid=""
done
col() { awk -v c="$1" '{print $c}' rows | median; }
echo "KRUpdate's start-up to its first window, median of $runs runs ($(date -u +%Y-%m-%d), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)):"
printf '| %-52s | %8s |\n' "what" "median"
printf '|%s|%s|\n' "------------------------------------------------------" "----------"
printf '| %-52s | %5s ms |\n' "start to the first window (the update question)" "$(col 1)"
printf '| %-52s | %5s MB |\n' "resident memory (RSS) at the first window" "$(( $(col 2) / 1024 ))"
printf '| %-52s | %5s MB |\n' "proportional memory (PSS) at the first window" "$(( $(col 3) / 1024 ))"
printf '| %-52s | %8s |\n' "mappings of engine, sound, codec, secret libraries" "$(col 4)"
