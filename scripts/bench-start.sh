#!/usr/bin/env bash
# The first minutes of Tavren, measured on the demo room (tools/demo) on a
# private Xvfb: time from start to the login window, from the log-in to the
# room page, from a lesson choice to the next window, and the proportional
# memory (PSS) of Tavren and of its browser-engine helpers at the login
# window and at the room page. Prints the median of RUNS runs (default 5).
#
# Usage: scripts/bench-start.sh [BUILD_DIR] [RUNS]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build/default}" && pwd)
runs=${2:-5}
for tool in Xvfb xdotool; do
  command -v "$tool" >/dev/null || { echo "bench-start: $tool is needed" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kr_bench_start_XXXXXX")
xvfb_pid=""
demo_pid=""
cleanup() {
  [ -n "$demo_pid" ] && kill -TERM "$demo_pid" 2>/dev/null && wait "$demo_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill -TERM "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A display of our own: Xvfb picks a free number and writes it to fd 3.
exec 3> "$work/display"
Xvfb -displayfd 3 -screen 0 1366x768x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
exec 3>&-
export DISPLAY=":$(cat "$work/display")"
export QT_QPA_PLATFORM=xcb
# The browser engine refuses root without its sandbox switch.
[ "$(id -u)" -ne 0 ] || export QTWEBENGINE_DISABLE_SANDBOX=1

now_ms() { date +%s%3N; }
# Waits (at most 30 s) for a visible window of `pid` whose name matches
# `pattern` and whose width is within [min, max]; prints its id.
wait_window() {
  local pid=$1 pattern=$2 min=$3 max=$4 w name width
  for _ in $(seq 600); do
    for w in $(xdotool search --onlyvisible --pid "$pid" 2>/dev/null); do
      name=$(xdotool getwindowname "$w" 2>/dev/null || true)
      width=$(xdotool getwindowgeometry "$w" 2>/dev/null | sed -n 's/.*Geometry: \([0-9]*\)x.*/\1/p')
      if [[ "$name" =~ $pattern ]] && [ "${width:-0}" -ge "$min" ] && [ "${width:-0}" -le "$max" ]; then
        echo "$w"
        return 0
      fi
    done
    sleep 0.05
  done
  echo "bench-start: no window '$pattern' of $pid" >&2
  return 1
}
pss_kb() {  # PSS of the given pids, in kB
  local total=0 p v
  for p in "$@"; do
    v=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
    total=$((total + ${v:-0}))
  done
  echo "$total"
}
helpers_of() { pgrep -P "$1" -f QtWebEngineProcess || true; }
all_helpers_of() {  # the engine's helpers are children and grandchildren
  local p c
  for p in $(helpers_of "$1"); do
    echo "$p"
    for c in $(pgrep -P "$p" || true); do echo "$c"; done
  done
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# The program is started through a wrapper that notes its start time.
cat > "$work/wrap.sh" <<EOF
#!/bin/sh
date +%s%3N > "$work/start"
exec "$build/bin/Tavren"
EOF
chmod +x "$work/wrap.sh"

: > "$work/rows"
for run in $(seq "$runs"); do
  rm -f "$work/start"
  DEMO_PROGRAM="$work/wrap.sh" DEMO_STATE="$work/state" \
    "$top/tools/demo/demo.sh" "$build" > "$work/demo.log" 2>&1 &
  demo_pid=$!
  for _ in $(seq 600); do [ -s "$work/start" ] && break; sleep 0.05; done
  start=$(cat "$work/start")
  pid=""
  for _ in $(seq 100); do pid=$(pgrep -f "^$build/bin/Tavren" | head -1 || true); [ -n "$pid" ] && break; sleep 0.05; done
  login=$(wait_window "$pid" '登录' 200 1000)
  t_login=$(now_ms)
  sleep 1  # let the window settle before its memory is read
  pss_login=$(pss_kb "$pid")
  pss_login_all=$(pss_kb "$pid" $(all_helpers_of "$pid"))
  xdotool windowactivate --sync "$login" >/dev/null 2>&1 || true
  # The account and password fields of the login window's layout.
  xdotool mousemove --window "$login" 289 88 click 1
  xdotool key ctrl+a
  xdotool type --delay 5 teacher
  xdotool mousemove --window "$login" 299 135 click 1
  xdotool type --delay 5 123456
  t_enter=$(now_ms)
  xdotool key Return
  room=$(wait_window "$pid" '.' 800 2000)
  t_room=$(now_ms)
  sleep 1
  pss_room=$(pss_kb "$pid")
  pss_room_all=$(pss_kb "$pid" $(all_helpers_of "$pid"))
  # The first lesson of the room page; the next window is the lesson's.
  eval "$(xdotool getwindowgeometry --shell "$room")"
  t_choice=$(now_ms)
  xdotool mousemove --window "$room" 300 136 click 1
  wait_window "$pid" '.' 100 799 >/dev/null
  t_next=$(now_ms)
  echo "$((t_login - start)) $((t_room - t_enter)) $((t_next - t_choice)) $pss_login $pss_login_all $pss_room $pss_room_all" >> "$work/rows"
  kill -TERM "$demo_pid" 2>/dev/null || true
  wait "$demo_pid" 2>/dev/null || true
  demo_pid=""
done

col() { awk -v c="$1" '{print $c}' "$work/rows" | median; }
echo "Tavren's first minutes on the demo room, median of $runs runs ($(date -u +%Y-%m-%d), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)):"
printf '| %-44s | %8s |\n' "what" "median"
printf '|%s|%s|\n' "----------------------------------------------" "----------"
printf '| %-44s | %5s ms |\n' "start to the login window" "$(col 1)"
printf '| %-44s | %5s ms |\n' "log-in (Enter) to the room page" "$(col 2)"
printf '| %-44s | %5s ms |\n' "lesson choice to the next window" "$(col 3)"
printf '| %-44s | %5s MB |\n' "PSS at the login window, Tavren" "$(( $(col 4) / 1024 ))"
printf '| %-44s | %5s MB |\n' "PSS at the login window, with engine helpers" "$(( $(col 5) / 1024 ))"
printf '| %-44s | %5s MB |\n' "PSS at the room page, Tavren" "$(( $(col 6) / 1024 ))"
printf '| %-44s | %5s MB |\n' "PSS at the room page, with engine helpers" "$(( $(col 7) / 1024 ))"
