#!/bin/bash
# A stand-in for the courseware converter. The first line of the input file
# (the argument after "-i") says what it does; each run leaves its arguments,
# NUL-separated, in "<input>.args" and a line in "<input>.runs".
#   ok       prints the usual lines and succeeds
#   silent   exits without a word
#   fail     reports "program exit!"
#   split    prints its lines in pieces, the last one unterminated
#   hang     starts a grandchild that ignores SIGTERM, writes both ids to
#            "<input>.pids" and waits for ever
#   complete prints "Process complete x!" lines (runs without a job)
input=
args=("$@")
for ((i = 0; i + 1 < ${#args[@]}; i++)); do
    if [[ ${args[i]} == -i ]]; then
        input=${args[i + 1]}
        break
    fi
done
[[ -n $input ]] || exit 2
printf '%s\0' "$@" > "$input.args"
echo run >> "$input.runs"
mode=$(head -n 1 -- "$input")
case $mode in
    ok)
        echo "Duration=5"
        echo "encode_time=1"
        echo "encode_time=4"
        echo "Process successfully!"
        ;;
    silent)
        ;;
    fail)
        echo "encode_time=1"
        echo "program exit!"
        exit 1
        ;;
    split)
        printf 'Dura'; sleep 0.05
        printf 'tion=1'; sleep 0.05
        printf '7\r\nencode_'; sleep 0.05
        printf 'time=3\nencode_time=12\nProcess succ'; sleep 0.05
        printf 'essfully!'
        ;;
    hang)
        echo "Duration=9"
        (trap '' TERM; exec sleep 600) &
        echo "$$ $!" > "$input.pids"
        wait
        ;;
    complete)
        echo "25 Process complete x!"
        echo "100 Process complete x!"
        echo "Process successfully!"
        ;;
esac
exit 0
