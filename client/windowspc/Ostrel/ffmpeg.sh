#!/bin/bash
# The courseware converter, installed as "ffmpeg" in the program folder. It
# runs the system's ffmpeg with the arguments it is given, unchanged, and
# prints the lines the lesson client reads:
#   Duration=<input length, whole seconds>     once, before converting
#   encode_time=<seconds converted so far>     at each progress block
#   Process successfully!                      ffmpeg exited with 0
#   program exit!                              it failed
# ffmpeg's own messages go to standard error.
set -u

FFMPEG=/usr/bin/ffmpeg
FFPROBE=/usr/bin/ffprobe

# The input is the argument after the first "-i".
input=
args=("$@")
for ((i = 0; i + 1 < ${#args[@]}; i++)); do
    if [[ ${args[i]} == -i ]]; then
        input=${args[i + 1]}
        break
    fi
done

if [[ -n $input ]]; then
    d=$("$FFPROBE" -v error -show_entries format=duration -of default=noprint_wrappers=1:nokey=1 -i "$input" \
        </dev/null 2>/dev/null | head -n 1)
    if [[ $d =~ ^[0-9]+(\.[0-9]+)?$ ]]; then
        printf 'Duration=%.0f\n' "$d"
    fi
fi

seconds=0
"$FFMPEG" -nostdin -y -nostats -progress pipe:1 "$@" </dev/null | while IFS='=' read -r key value; do
    case $key in
        out_time_us)
            if [[ $value =~ ^[0-9]+$ ]]; then seconds=$((value / 1000000)); fi
            ;;
        progress)
            echo "encode_time=$seconds"
            ;;
    esac
done
rc=${PIPESTATUS[0]}

if ((rc == 0)); then
    echo "Process successfully!"
else
    echo "program exit!"
fi
exit "$rc"
