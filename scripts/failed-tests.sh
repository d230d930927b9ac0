#!/usr/bin/env bash
# After a failed ctest run: the assertions that failed, at the end of the
# output where a short log tail still shows them.
# Usage: scripts/failed-tests.sh <build tree>
log="$1/Testing/Temporary/LastTest.log"
[ -f "$log" ] || exit 0
echo "== failed assertions ($log)"
grep -a -B1 -A8 -E ': Failure$|^\[  FAILED  \] [A-Za-z].*\([0-9]+ ms\)$|runtime error:|ERROR: (Address|Thread|Leak)Sanitizer|WARNING: ThreadSanitizer' "$log" |
  grep -av '^\[20[0-9][0-9]-' | cut -c1-300 | head -n 120
