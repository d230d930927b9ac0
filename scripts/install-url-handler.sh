#!/usr/bin/env bash
# Makes the program the desktop's handler of "quorveltavren:" links for this
# user: writes tavren.desktop (its Exec naming <program folder>/Tavren) into
# $XDG_DATA_HOME/applications and registers it with xdg-mime.
# Usage: install-url-handler.sh <program folder>
set -euo pipefail

folder=${1:?usage: install-url-handler.sh <program folder>}
folder=$(cd "$folder" && pwd)
template="$(dirname "$0")/../client/windowspc/Ostrel/tavren.desktop.in"
apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"

# The program path as one Exec argument. A plain path stands bare (the
# generic opener of xdg-utils splits Exec at blanks and takes no quotes);
# any other is quoted: \ " ` $ get a backslash, '%' is doubled, and every
# backslash is doubled again for the entry's string rules.
exe="$folder/Tavren"
if [[ "$exe" =~ ^[A-Za-z0-9/._+-]+$ ]]; then
  exec_line="$exe"
else
  quoted=$(printf '%s' "$exe" | sed -e 's/[\\"`$]/\\&/g' -e 's/%/%%/g' -e 's/\\/\\\\/g')
  exec_line="\"$quoted\""
fi

mkdir -p "$apps"
tmp=$(mktemp "$apps/.tavren.desktop.XXXXXX")
# Spliced in as it stands (sed and awk's sub would read \ and & in it).
EXEC="$exec_line" awk '{ i = index($0, "@EXEC@"); if (i) $0 = substr($0, 1, i - 1) ENVIRON["EXEC"] substr($0, i + 6) } 1' \
  "$template" > "$tmp"
chmod 0644 "$tmp"
mv -f "$tmp" "$apps/tavren.desktop"
xdg-mime default tavren.desktop x-scheme-handler/quorveltavren
