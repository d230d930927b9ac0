#!/usr/bin/env bash
# Opens Tavren on a local demo room: starts the project's own services on
# loopback (web service with the demo school, domain and message server,
# speed-test responder, media relay, FTP server), writes a demo INI into
# build/demo, runs Tavren in the foreground and stops every service it
# started when Tavren ends, also on Ctrl+C.
#
# Usage: tools/demo/demo.sh BUILD_DIR [--web URL]
#   --web URL   run Tavren against that web service instead; nothing is started.
# For tests: DEMO_PROGRAM runs another program in Tavren's place, DEMO_STATE
# is the folder of the INI, data and logs (build/demo), DEMO_ADDR the
# loopback address of the fixed-port servers (127.0.0.1).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: demo.sh BUILD_DIR [--web URL]}" && pwd)
shift
web_url=""
while [ $# -gt 0 ]; do
  case "$1" in
    --web) web_url=${2:?--web needs a URL}; shift 2 ;;
    *) echo "demo.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

bin=$build/bin
peers=$build/peers
state=${DEMO_STATE:-$top/build/demo}
addr=${DEMO_ADDR:-127.0.0.1}
program=${DEMO_PROGRAM:-$bin/Tavren}
# The domain id of the demo room: its message server listens on 6000 + 100 n.
domain_id=31

mkdir -p "$state/data" "$state/logs" "$state/ftp"
chmod 700 "$state"

pids=()
stop_services() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  # Bounded: a service that does not end within 3 s is killed.
  for _ in $(seq 30); do
    local alive=0
    for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ $alive -eq 0 ] && break
    sleep 0.1
  done
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
}
# The program runs in the background so that a signal to this script is
# handled at once: the program is asked to end, then the services go.
program_pid=""
end_program() {
  if [ -n "$program_pid" ]; then
    kill -TERM "$program_pid" 2>/dev/null || true
    wait "$program_pid" 2>/dev/null || true
    program_pid=""
  fi
}
trap 'end_program; stop_services' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# start NAME COMMAND...: runs a service with its output in logs/NAME.log and
# waits (at most 15 s) for its "READY" line, which it leaves in $ready.
ready=""
start() {
  local name=$1 log=$state/logs/$1.log line
  shift
  : > "$log"
  "$@" > "$log" 2>&1 &
  pids+=($!)
  for _ in $(seq 150); do
    line=$(grep -m1 '^READY' "$log" || true)
    if [ -n "$line" ]; then ready=$line; return 0; fi
    if ! kill -0 "${pids[-1]}" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "demo: $name did not start; its log:" >&2
  tail -n 20 "$log" >&2
  exit 1
}

if [ -z "$web_url" ]; then
  cat <<TXT
Demo accounts (password 123456 for each):
  teacher    王老师  teaches every lesson
  student1   李明    takes both live lessons and the recorded one
  student2   张华    takes the maths lesson and the recorded one
TXT
  start ftp "$peers/ftp_server" --user demo --password demo \
    --root "$state/ftp"
  ftp_port=$(echo "$ready" | cut -d' ' -f2)
  start web "$peers/fake_web" --demo "$here" --demo-ftp "127.0.0.1:$ftp_port" \
    --demo-domain "$addr"
  web_host="127.0.0.1:$(echo "$ready" | cut -d' ' -f2)"
  start domain "$peers/fake_domain" --addr "$addr" --domain-id "$domain_id" --suggest "$addr" \
    --server "$addr:1:0" --channel-step 1
  # The message server hands out the relay's port: media sent anywhere else
  # hear nothing back, and the media-port check moves them to TCP.
  start relay "$peers/mediapeer" --relay 0 --addr "$addr"
  relay_port=$(echo "$ready" | sed -n 's/.*port=\([0-9]*\).*/\1/p')
  start msgserver "$peers/fake_msg_server" --port $((6000 + 100 * domain_id)) --addr "$addr" \
    --media-ports "$relay_port" 1
  start speed "$peers/speed_responder" --port $((16000 + 100 * domain_id)) --node "$addr:20"
else
  web_host=${web_url#*://}
  web_host=${web_host%%/*}
fi

{
  echo "[Config]"
  echo "WebServerIP=$web_host"
  [ -n "$web_url" ] || echo "DomainServerIP1=$addr"
  echo "AutoUpdate=0"
  echo "SaveLog=1"
} > "$state/Tavren.ini"
[ -n "$web_url" ] || echo "Demo services on $addr and http://$web_host; their logs in $state/logs."

# With the services on loopback the route to the public network tells
# nothing: the media client's own address is the demo address.
export_ip=${TAVREN_EXPORT_IP:-}
[ -n "$web_url" ] || export_ip=${export_ip:-$addr}
# The program's debug lines go to a file of their own (DEMO_VERBOSE=1 keeps
# them on the terminal), so the terminal shows only what the demo says.
program_log=/dev/stderr
if [ -z "${DEMO_VERBOSE:-}" ]; then
  mkdir -p "$state/logs"
  program_log="$state/logs/Tavren.debug.log"
  echo "Tavren's debug output: $program_log (DEMO_VERBOSE=1 shows it here)."
fi
TAVREN_INI="$state/Tavren.ini" TAVREN_DATA_ROOT="$state/data" TAVREN_EXPORT_IP="$export_ip" "$program" <&0 2>>"$program_log" &
program_pid=$!
rc=0
wait "$program_pid" || rc=$?
program_pid=""
exit $rc
