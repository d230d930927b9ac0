#!/usr/bin/env bash
# Runs the benchmarks under bench/ beside their anchors and prints one ratio
# table (row, ours, anchor, ratio, goal, met/missed) with the machine, its
# vector level and the load average at start and end; the same table is
# written as Markdown to a file whose name is printed at the end.
#
# Usage: scripts/bench.sh [-b BUILD_DIR] [-r REPETITIONS] [-f REGEX] [-o FILE] [-n] [-l]
#   -b  build folder (default build/default, built with the default preset)
#   -r  repetitions of each benchmark; the table shows medians (default 3)
#   -f  only the rows whose "program row" text matches this extended regex,
#       e.g. -f framing or -f 'fec.*k4'
#   -o  Markdown file to write (default BUILD_DIR/bench-report-DATE.md)
#   -n  do not build first
#   -l  list the rows and exit
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/default"
reps=3
filter=""
out=""
do_build=1
list_only=0
while getopts "b:r:f:o:nlh" opt; do
  case $opt in
    b) build=$OPTARG ;;
    r) reps=$OPTARG ;;
    f) filter=$OPTARG ;;
    o) out=$OPTARG ;;
    n) do_build=0 ;;
    l) list_only=1 ;;
    *) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done
[[ "$reps" =~ ^[1-9][0-9]*$ ]] || { echo "bench: -r takes a positive count" >&2; exit 2; }

# One line a row: program | our benchmark | anchor benchmark | metric | goal | row text
# Metrics: time  = our real time / the anchor's (lower is better)
#          cpu   = our CPU time / the anchor's
#          speed = the anchor's real time / ours (a throughput ratio)
#          rate:C = our counter C / the anchor's (higher is better)
#          cost:C = our counter C / the anchor's (lower is better)
#          value:C = our counter C alone, the anchor column empty
# Goal: "<=X" or ">=X" on the ratio (on the value for value:), or "-".
rows=$(cat <<'EOF'
bench_framing | BM_BlockFraming/1300 | BM_RawSendRecv/1300 | time | - | block framing 1300 B
bench_framing | BM_BlockFraming/8192 | BM_RawSendRecv/8192 | time | <=1.3 | block framing 8 KiB
bench_framing | BM_BlockFraming/65536 | BM_RawSendRecv/65536 | time | <=1.3 | block framing 64 KiB
bench_avclient | BM_TcpMediaFraming/200/real_time | BM_RawTcpStream/200/real_time | rate:bytes_per_second | >=0.9 | TCP media framing, 200 B packs
bench_avclient | BM_TcpMediaFraming/1300/real_time | BM_RawTcpStream/1300/real_time | rate:bytes_per_second | >=0.9 | TCP media framing, 1300 B packs
bench_channel | BM_ChannelRoundTrip/0/real_time | BM_RawTcpPingPong/0/real_time | time | <=1.5 | channel round trip 0 B
bench_channel | BM_ChannelRoundTrip/1000/real_time | BM_RawTcpPingPong/1000/real_time | time | <=1.5 | channel round trip 1000 B
bench_channel | BM_ChannelRoundTrip/8000/real_time | BM_RawTcpPingPong/8000/real_time | time | <=1.5 | channel round trip 8000 B
bench_terminal | BM_TermRequestWhilePushed/0/real_time | BM_RawTcpEcho/real_time | cost:p50_us | <=1.5 | terminal request p50
bench_terminal | BM_TermRequestWhilePushed/1/real_time | - | value:p99_us | <=2000 | terminal request p99 under pushes (us)
bench_web_download | BM_Downloader/1/iterations:30/real_time | BM_CurlTool/1/iterations:30/real_time | speed | >=1.0 | download 1 MiB
bench_web_download | BM_Downloader/16/iterations:10/real_time | BM_CurlTool/16/iterations:10/real_time | speed | >=1.0 | download 16 MiB
bench_web_download | BM_Downloader/256/iterations:3/real_time | BM_CurlTool/256/iterations:3/real_time | speed | >=1.0 | download 256 MiB
bench_avcode | BM_RgbToI420_Ours/352/288 | BM_RgbToI420_Swscale/352/288 | time | <=1.2 | RGB24 -> I420 352x288
bench_avcode | BM_RgbToI420_Ours/960/600 | BM_RgbToI420_Swscale/960/600 | time | <=1.2 | RGB24 -> I420 960x600
bench_avcode | BM_H264_Ours/i420/352/288 | BM_H264_Direct/352/288 | time | - | H.264 encode 352x288
bench_avcode | BM_H264_Ours/i420/960/600 | BM_H264_Direct/960/600 | time | - | H.264 encode 960x600
bench_krplayer | BM_Player/5/min_time:3.000/manual_time | BM_PlainLoop/5/min_time:3.000/manual_time | speed | >=1.0 | recorded-lesson player 5 s
bench_krplayer | BM_Player/10/min_time:3.000/manual_time | BM_PlainLoop/10/min_time:3.000/manual_time | speed | >=1.0 | recorded-lesson player 10 s
bench_krplayer | BM_Player/40/min_time:3.000/manual_time | BM_PlainLoop/40/min_time:3.000/manual_time | speed | >=1.0 | recorded-lesson player 40 s
bench_avclient | BM_MixTick | BM_PlainSaturatingAdd | cpu | <=1.3 | audio mixing tick
bench_avclient | BM_MainVideoSendPath/real_time | BM_VideoX264Direct/main/352/288/15/real_time | time | <=1.3 | main video send 352x288
bench_avclient | BM_MainVideoSendPath/real_time | BM_VideoX264Direct/main/352/288/15/real_time | cost:process_cpu_ms_per_frame | - | main video send 352x288, CPU of all threads a frame
bench_avclient | BM_ViceVideoSendPath/960/600/real_time | BM_VideoX264Direct/vice/960/600/10/real_time | time | - | vice video send 960x600, unpaced
bench_avclient | BM_ReceiveToFrameList/0/manual_time | BM_ReceiveBareAvcodec | rate:items_per_second | - | receive video to frame list
bench_fec | encode_k/ours/k4/1300 | encode_k/isal/k4/1300 | rate:bytes_per_second | >=1.0 | FEC encode k=4, 1300 B
bench_fec | encode_k/ours/k6/1300 | encode_k/isal/k6/1300 | rate:bytes_per_second | >=1.0 | FEC encode k=6, 1300 B
bench_fec | encode_k/ours/k10/1300 | encode_k/isal/k10/1300 | rate:bytes_per_second | >=1.0 | FEC encode k=10, 1300 B
bench_fec | encode_k/ours/k14/1300 | encode_k/isal/k14/1300 | rate:bytes_per_second | >=1.0 | FEC encode k=14, 1300 B
bench_fec | encode_k/ours/k20/1300 | encode_k/isal/k20/1300 | rate:bytes_per_second | >=1.0 | FEC encode k=20, 1300 B
bench_fec | encode_k/ours/k4/2048 | encode_k/isal/k4/2048 | rate:bytes_per_second | >=1.0 | FEC encode k=4, 2048 B
bench_fec | encode_k/ours/k6/2048 | encode_k/isal/k6/2048 | rate:bytes_per_second | >=1.0 | FEC encode k=6, 2048 B
bench_fec | encode_k/ours/k10/2048 | encode_k/isal/k10/2048 | rate:bytes_per_second | >=1.0 | FEC encode k=10, 2048 B
bench_fec | encode_k/ours/k14/2048 | encode_k/isal/k14/2048 | rate:bytes_per_second | >=1.0 | FEC encode k=14, 2048 B
bench_fec | encode_k/ours/k20/2048 | encode_k/isal/k20/2048 | rate:bytes_per_second | >=1.0 | FEC encode k=20, 2048 B
bench_fec | decode_vary/ours/k10m3/1300 | decode_vary/isal/k10m3/1300 | rate:bytes_per_second | >=1.5 | FEC decode, changing loss, k=10 m=3
bench_fec | decode_vary/ours/k10m6/2048 | decode_vary/isal/k10m6/2048 | rate:bytes_per_second | >=1.5 | FEC decode, changing loss, k=10 m=6
bench_seatpanel | BM_SeatFrameFromWorkerToPainted/real_time | BM_PlainSmoothDrawImage | time | <=1.0 | seat panel, new frame to painted
bench_seatpanel | BM_SeatSameFrameRedrawn/real_time | BM_PlainSmoothDrawImage | time | - | seat panel, same frame redrawn
bench_notebutton | BM_ButtonPaint/32 | BM_PlainDrawImage/32 | cpu | <=1.3 | image button paint 32 px
bench_notebutton | BM_ButtonPaint/32 | BM_BareWidgetPaint/32 | cpu | - | image button paint 32 px, against a bare widget's paint
bench_notebutton | BM_ButtonPaint/64 | BM_PlainDrawImage/64 | cpu | <=1.3 | image button paint 64 px
bench_notebutton | BM_ButtonPaint/128 | BM_PlainDrawImage/128 | cpu | <=1.3 | image button paint 128 px
bench_log | BM_LogFormattedLine | BM_SnprintfStackBuffer | cpu | <=1.3 | logger formatted line
bench_rtpendpoint | BM_LoopbackEndpoints/0/iterations:1/real_time | BM_BareRecvfrom/0/iterations:1/real_time | rate:blocks_per_s | - | RTP endpoints unpaced, blocks/s
bench_rtpendpoint | BM_LoopbackEndpoints/80000/iterations:1/real_time | BM_BareRecvfrom/80000/iterations:1/real_time | rate:blocks_per_s | - | RTP endpoints paced 80000/s, blocks/s
bench_msgqueue | BM_CKRMessage/64/real_time | BM_MutexDeque/64/real_time | rate:items_per_second | - | message queue 64 B
bench_msgqueue | BM_CKRMessage/1024/real_time | BM_MutexDeque/1024/real_time | rate:items_per_second | - | message queue 1024 B
bench_guipost | BM_LayerThroughput/1/real_time | BM_BareThroughput/1/real_time | rate:items_per_second | - | window messages, 1 worker
bench_guipost | BM_LayerThroughput/4/real_time | BM_BareThroughput/4/real_time | rate:items_per_second | - | window messages, 4 workers
bench_guipost | BM_LayerLatency/manual_time | BM_BareLatency/manual_time | time | - | window message latency
bench_videolist | BM_CVideoList_Throughput/real_time | BM_PlainList_Throughput/real_time | rate:items_per_second | - | frame list throughput
bench_videolist | BM_CVideoList_WakeLatency/iterations:5000/real_time | BM_PlainList_WakeLatency/iterations:5000/real_time | cost:p50_us | - | frame list wake-up p50
bench_web_parse | BM_ReaderParse/0 | BM_JsoncppCharReader/0 | time | - | web reply parse, lesson reply
bench_web_parse | BM_ReaderParse/2 | BM_JsoncppCharReader/2 | time | - | web reply parse, 1 MB member list
bench_depthcam | BM_HelperFrameWrite | BM_SwscaleBgraToBgr24 | time | - | depth camera BGRA -> BGR write
bench_screendraw | BM_OverlayMove/100 | BM_PlainDrawLine | time | - | screen-draw move, 100 points drawn
bench_screendraw | BM_OverlayMove/10000 | BM_PlainDrawLine | time | - | screen-draw move, 10 000 points drawn
bench_screendraw | BM_OverlayMove/100000 | BM_PlainDrawLine | time | - | screen-draw move, 100 000 points drawn
bench_depthcam | BM_ReadFrame | BM_MemcpyFrame | time | - | depth camera frame read
bench_pages | BM_OurPages/min_time:5.000/real_time | BM_Pdftoppm/min_time:5.000/real_time | rate:items_per_second | - | page pictures of a PDF
bench_lessonfile | BM_Repair/iterations:3/real_time | BM_PlainRead/iterations:3/real_time | time | - | lesson file repair
bench_lessonfile | BM_Cut/iterations:3/real_time | BM_PlainCopy/iterations:3/real_time | time | - | lesson file cut
bench_lessonplay | BM_PlaybackPacing/busy_threads:8/iterations:1/manual_time | - | value:video_p99_abs_ms | - | playback pacing, video p99 deviation, 8 busy threads
bench_noteboard | BM_BoardStrokes | BM_PlainStrokes | cpu | - | board: 500 chalk strokes through the pen path
bench_noteboard | BM_BoardCompose | BM_PlainCompose | cpu | - | board: full repaint with 50 texts
bench_noteboard | BM_BoardComposeWithPictures | BM_PlainComposeWithPictures | cpu | - | board: repaint with two pictures and a shape
bench_pagemodel | BM_ModelBandInsidePage | BM_AnchorBandInsidePage | time | - | document band inside a page
bench_pagemodel | BM_ModelBandAcrossBoundary | BM_AnchorBandAcrossBoundary | time | - | document band across a page boundary
bench_pagemodel | BM_ModelBandDragSweep | BM_AnchorBandDragSweep | time | - | document band, drag sweep
bench_pagemodel | BM_ModelChalkAcrossBoundary | BM_AnchorChalkAcrossBoundary | time | <=1.3 | document chalk across a page boundary
bench_pagemodel | BM_StudentPageSwitch | BM_AnchorReadAndDraw | cpu | <=1.2 | student view page switch
bench_slideview | BM_SlideTurnStep | BM_AnchorTwoDrawImages | time | - | slide view turn step
bench_teacharea | BM_BoardEntryRefresh | BM_AnchorScaledDrawImage | time | - | teaching area: board entry after a stroke segment
bench_videotape | BM_AreaTick | BM_AreaConvertOnly | time | - | video tape, board tick
bench_videotape | BM_DesktopTick | BM_DesktopBareShmGrab | time | - | video tape, desktop tick
bench_videotape | BM_DesktopTickCropped | BM_DesktopBareShmGrab | time | - | video tape, desktop tick cropping instead of scaling
bench_stagelayout | BM_StageResize | BM_BareWidgetResize | time | - | stage resize, layout to seat painted
bench_stagelayout | BM_LayoutFunction | BM_BareWidgetResize | time | - | stage layout function alone
bench_stagecustom | BM_StageEventBurst/real_time | BM_BarePostedEventBurst/real_time | rate:items_per_second | - | stage server-event burst, events/s
bench_stagecustom | BM_StageEventBurst/real_time | BM_BarePostedEventBurst/real_time | cost:p50_us | - | stage server-event burst, post to handled p50
bench_stagecustom | BM_StageEventBurst/real_time | BM_BarePostedEventBurst/real_time | cost:p99_us | - | stage server-event burst, post to handled p99
bench_stageownmedia | BM_OwnCameraThroughGate/352/288 | BM_CameraSendPathDirect/352/288 | time | - | own camera 352x288 through callback and gate, frame sent
bench_stageownmedia | BM_OwnCameraThroughGate/640/480 | BM_CameraSendPathDirect/640/480 | time | - | own camera 640x480 through callback and gate, frame sent
bench_stageownmedia | BM_OwnCameraLogoKeepFrame/352/288 | BM_CameraSendPathDirect/352/288 | time | - | own camera 352x288, logo sent and frame kept
bench_stageownmedia | BM_OwnCameraLogoKeepFrame/640/480 | BM_CameraSendPathDirect/640/480 | time | - | own camera 640x480, logo sent and frame kept
bench_stageownmedia | BM_MicThroughGate | BM_MicGainAlone | time | - | microphone block through callback (gain and gate)
bench_stagedisplay | BM_StageDisplayToSeats/25/iterations:1/real_time | BM_PlainListHandOff/25/iterations:1/real_time | rate:fps | - | member frames of two to two seats, 25/s each, painted/s
bench_stagedisplay | BM_StageDisplayToSeats/25/iterations:1/real_time | BM_PlainListHandOff/25/iterations:1/real_time | cost:p50_us | - | member frames of two to two seats, 25/s each, push to painted p50
bench_stagedisplay | BM_StageDisplayToSeats/25/iterations:1/real_time | BM_PlainListHandOff/25/iterations:1/real_time | cost:p99_us | - | member frames of two to two seats, 25/s each, push to painted p99
bench_stagedisplay | BM_StageDisplayToSeats/25/iterations:1/real_time | - | value:dropped | - | member frames of two to two seats, 25/s each, frames dropped
bench_stagedisplay | BM_StageDisplayToSeats/0/iterations:1/real_time | BM_PlainListHandOff/0/iterations:1/real_time | rate:fps | - | member frames of two to two seats, unpaced, painted/s
bench_stagedisplay | BM_StageDisplayToSeats/0/iterations:1/real_time | BM_PlainListHandOff/0/iterations:1/real_time | cost:p50_us | - | member frames of two to two seats, unpaced, push to painted p50
bench_stagedisplay | BM_StageDisplayToSeats/0/iterations:1/real_time | BM_PlainListHandOff/0/iterations:1/real_time | cost:p99_us | - | member frames of two to two seats, unpaced, push to painted p99
bench_stagedisplay | BM_StageDisplayToSeats/0/iterations:1/real_time | - | value:dropped | - | member frames of two to two seats, unpaced, frames dropped
bench_stagedisplay | BM_StageDisplayToSeats/25/iterations:1/real_time | BM_PlainDrawImage/real_time | cost:p50_us | - | member frames to two seats, 25/s each, push to painted p50 against one plain draw
bench_chatflush | BM_ChatFlush/100/real_time | BM_BareRunJavaScript/100/real_time | time | - | chat flush, 100 lines of 1 KB in one page call
bench_chatflush | BM_ChatFlush/100/real_time | BM_BareRunJavaScript/100/real_time | cost:p99_ms | - | chat flush, 100 lines, delivery p99
bench_chatflush | BM_ChatFlush/1000/real_time | BM_BareRunJavaScript/1000/real_time | time | - | chat flush, 1000 lines of 1 KB in one page call
bench_chatflush | BM_ChatFlush/1000/real_time | BM_BareRunJavaScript/1000/real_time | cost:p99_ms | - | chat flush, 1000 lines, delivery p99
bench_chatflush | BM_PerLineCalls/100/real_time | BM_BareRunJavaScript/100/real_time | time | - | chat, 100 lines as one page call each
bench_chatflush | BM_PerLineCalls/1000/real_time | BM_BareRunJavaScript/1000/real_time | time | - | chat, 1000 lines as one page call each
EOF
)
# Programs whose rows already repeat inside one run: one repetition is enough.
single_run="bench_lessonfile bench_lessonplay bench_rtpendpoint"

trim() { sed 's/^[[:space:]]*//; s/[[:space:]]*$//'; }
selected=""
while IFS='|' read -r prog ours anchor metric goal text; do
  prog=$(echo "$prog" | trim); text=$(echo "$text" | trim)
  if [ -n "$filter" ] && ! echo "$prog $text" | grep -Eq -- "$filter"; then continue; fi
  selected+="$prog|$(echo "$ours" | trim)|$(echo "$anchor" | trim)|$(echo "$metric" | trim)|$(echo "$goal" | trim)|$text"$'\n'
done <<< "$rows"
[ -n "$selected" ] || { echo "bench: no row matches '$filter'" >&2; exit 2; }
if [ "$list_only" = 1 ]; then
  printf '%s' "$selected" | awk -F'|' '{printf "%-18s %s\n", $1, $6}'
  exit 0
fi
progs=$(printf '%s' "$selected" | cut -d'|' -f1 | awk '!seen[$0]++')

if [ "$do_build" = 1 ]; then
  cd "$top"
  export CCACHE_BASEDIR="$top" CCACHE_NOHASHDIR=1
  cmake --preset default >/dev/null
  # shellcheck disable=SC2086
  cmake --build --preset default -j "${BENCH_BUILD_JOBS:-4}" --target $progs
fi
build=$(cd "$build" && pwd)
[ -z "$out" ] && out="$build/bench-report-$(date +%Y-%m-%d-%H%M).md"

work=$(mktemp -d "${TMPDIR:-/tmp}/kr_bench_XXXXXX")
trap 'rm -rf "$work"' EXIT
printf '%s' "$selected" > "$work/rows"

flags=$(grep -m1 '^flags' /proc/cpuinfo || true)
has() { [[ " $flags " == *" $1 "* ]]; }
if has avx512f && has avx512bw; then vec="AVX-512 (F, BW)"; elif has avx2; then vec="AVX2, no AVX-512"; else vec="below AVX2"; fi
has gfni && vec+=", GFNI" || vec+=", no GFNI"
cpu=$(grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2 | trim)
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
started=$(date '+%Y-%m-%d %H:%M %Z')
t0=$(date +%s)
commit=$(git -C "$top" rev-parse --short HEAD 2>/dev/null || echo unknown)
git -C "$top" diff --quiet HEAD 2>/dev/null || commit+=" (with uncommitted changes)"

for prog in $progs; do
  exe="$build/bench/$prog"
  if [ ! -x "$exe" ]; then echo "bench: $exe is not built, its rows stay empty" >&2; continue; fi
  # The anchored regex of this program's benchmark names ('.' is the only
  # regex character they contain).
  names=$(printf '%s' "$selected" | awk -F'|' -v p="$prog" '$1 == p { print $2; if ($3 != "-") print $3 }' |
    awk '!seen[$0]++' | sed 's/\./\\./g' | paste -sd'|')
  r=$reps
  [[ " $single_run " == *" $prog "* ]] && r=1
  echo "bench: $prog ($r repetition(s)), load $(cut -d' ' -f1 /proc/loadavg)" >&2
  s=$(date +%s)
  if ! "$exe" --benchmark_filter="^($names)\$" --benchmark_repetitions="$r" \
      --benchmark_report_aggregates_only=true --benchmark_out="$work/$prog.json" \
      --benchmark_out_format=json > "$work/$prog.log" 2>&1; then
    echo "bench: $prog failed; the end of its output:" >&2
    tail -5 "$work/$prog.log" >&2
  fi
  echo "bench: $prog took $(($(date +%s) - s)) s" >&2
done
load_end=$(cut -d' ' -f1-3 /proc/loadavg)
minutes=$(( ($(date +%s) - t0 + 30) / 60 ))

python3 - "$work" "$out" "$started" "$cpu" "$(nproc)" "$vec" "$load_start" "$load_end" \
  "$reps" "$commit" "$minutes" <<'PY'
import json, math, os, sys

work, out, started, cpu, cores, vec, load_start, load_end, reps, commit, minutes = sys.argv[1:]
to_s = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}

def load(prog):
    try:
        with open(os.path.join(work, prog + ".json")) as f:
            runs = json.load(f)["benchmarks"]
    except (OSError, ValueError, KeyError):
        return {}
    found = {}
    for r in runs:
        name = r.get("run_name", r["name"])
        if r.get("run_type") == "aggregate":
            if r.get("aggregate_name") == "median":
                found[name] = r
        elif name not in found or found[name].get("run_type") != "aggregate":
            found[name] = r  # a single repetition has no aggregate
    return found

def fmt_time(sec):
    for unit, f in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if sec >= f:
            return "%.3g %s" % (sec / f, unit)
    return "%.3g ns" % (sec / 1e-9)

def fmt_count(v, counter):
    if counter.endswith(("_us", "_ms")):
        return "%.3g %s" % (v, counter[-2:])
    unit = "B/s" if counter == "bytes_per_second" else "/s" if counter.endswith(("_per_second", "_per_s")) else ""
    for prefix, f in (("G", 1e9), ("M", 1e6), ("k", 1e3)):
        if abs(v) >= f and unit:
            return "%.3g %s%s" % (v / f, prefix, unit)
    return "%.3g%s" % (v, (" " + unit) if unit else "")

def measure(run, metric):
    """Returns (number for the ratio, shown text) or None."""
    if run is None or run.get("error_occurred"):
        return None
    if metric in ("time", "speed"):
        sec = run["real_time"] * to_s[run.get("time_unit", "ns")]
        return sec, fmt_time(sec)
    if metric == "cpu":
        sec = run["cpu_time"] * to_s[run.get("time_unit", "ns")]
        return sec, fmt_time(sec) + " CPU"
    counter = metric.split(":", 1)[1]
    if counter not in run:
        return None
    return run[counter], fmt_count(run[counter], counter)

cache = {}
table = []
for line in open(os.path.join(work, "rows")):
    prog, ours, anchor, metric, goal, text = line.rstrip("\n").split("|")
    if prog not in cache:
        cache[prog] = load(prog)
    runs = cache[prog]
    o = measure(runs.get(ours), metric)
    a = measure(runs.get(anchor), metric) if anchor != "-" else None
    kind = metric.split(":")[0]
    ratio = None
    if kind == "value":
        ratio = o[0] if o else None
    elif o and a and a[0] > 0 and o[0] > 0:
        ratio = a[0] / o[0] if kind == "speed" else o[0] / a[0]
    unit = {"time": "x time", "cpu": "x CPU time", "speed": "x speed", "rate": "x rate",
            "cost": "x " + metric.split(":")[-1], "value": ""}[kind]
    if ratio is None:
        shown, verdict = "no result", "missed" if goal != "-" else "-"
    else:
        shown = "-" if kind == "value" else "%.2f %s" % (ratio, unit)
        if goal == "-":
            verdict = "-"
        else:
            bound = float(goal[2:])
            ok = ratio <= bound if goal.startswith("<=") else ratio >= bound
            verdict = "met" if ok else "missed"
    table.append((text, o[1] if o else "-", (a[1] if a else "-") if anchor != "-" else "",
                  shown, goal.replace("<=", "<= ").replace(">=", ">= "), verdict,
                  "%s: %s / %s" % (prog, ours, anchor)))

head = [
    "Benchmarks beside their anchors (`scripts/bench.sh`), medians of %s repetition(s)" % reps,
    "",
    "- date: %s; commit %s; %s min" % (started, commit, minutes),
    "- machine: %s, %s cores, %s" % (cpu, cores, vec),
    "- load average (1, 5, 15 min): %s at start, %s at end" % (load_start, load_end),
    "",
]
cols = ("row", "ours", "anchor", "ratio", "goal", "met")
md = head + ["| " + " | ".join(cols) + " |", "|" + "---|" * len(cols)]
md += ["| " + " | ".join(r[:6]) + " |" for r in table]
missed = [r[0] for r in table if r[5] == "missed"]
md += ["", "Missed: " + ("; ".join(missed) if missed else "none") + ".", "",
       "Benchmarks of each row (program: ours / anchor):", ""]
md += ["- %s: `%s`" % (r[0], r[6]) for r in table]
with open(out, "w") as f:
    f.write("\n".join(md) + "\n")

widths = [max(len(r[i]) for r in table + [cols]) for i in range(6)]
print("\n".join(head))
for r in [cols] + table:
    print("  ".join(r[i].ljust(widths[i]) for i in range(6)).rstrip())
print("\nwritten to %s" % out)
PY
