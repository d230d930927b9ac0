#!/usr/bin/env bash
# Installs the virtual printer on this machine's print server, once, as root:
# the backend "pellmark" into the server's backend folder (mode 0700, so the
# server runs it as root and it can switch to each job's owner), and the
# queue "Pellmark_Virtual_Printer" with the PPD beside the program. Each
# user's jobs then land in ~/.local/share/kredu/spool as PDF files. The
# queue gets the operation policy "pellmark-local" (pellmark-policy.conf,
# added to the print server's cupsd.conf, which is then restarted): a job is
# created only by a user the server authenticated, so the backend, which
# writes as the job's user, can trust that name.
# Usage: sudo install-virtual-printer.sh <program folder>
set -euo pipefail

folder=${1:?usage: install-virtual-printer.sh <program folder>}
folder=$(cd "$folder" && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "install-virtual-printer.sh: run as root" >&2
  exit 1
fi
for f in "$folder/pellmark" "$folder/Pellmark.ppd" "$folder/pellmark-policy.conf"; do
  [ -f "$f" ] || { echo "missing $f" >&2; exit 1; }
done

serverbin=$(cups-config --serverbin 2>/dev/null || echo /usr/lib/cups)
install -o root -g root -m 0700 "$folder/pellmark" "$serverbin/backend/pellmark"

# Where the print server is confined, its backends may write into each
# user's spool folder.
if [ -d /etc/apparmor.d/local ] && [ -f /etc/apparmor.d/usr.sbin.cupsd ]; then
  rules=/etc/apparmor.d/local/usr.sbin.cupsd
  touch "$rules"
  if ! grep -q 'kredu/spool' "$rules"; then
    cat >> "$rules" <<'RULES'
# virtual printer: each owner's spool folder
owner @{HOME}/.local/ rw,
owner @{HOME}/.local/share/ rw,
owner @{HOME}/.local/share/kredu/ rw,
owner @{HOME}/.local/share/kredu/spool/ rw,
owner @{HOME}/.local/share/kredu/spool/* rw,
RULES
  fi
  if command -v apparmor_parser >/dev/null; then
    apparmor_parser -r /etc/apparmor.d/usr.sbin.cupsd || true
  fi
fi

conf=${CUPS_SERVERROOT:-/etc/cups}/cupsd.conf
if ! grep -q '^<Policy pellmark-local>' "$conf"; then
  cp -p "$conf" "$conf.pellmark-backup"
  { echo; cat "$folder/pellmark-policy.conf"; } >> "$conf"
  if command -v systemctl >/dev/null && systemctl is-active --quiet cups; then
    systemctl restart cups
  elif command -v service >/dev/null; then
    service cups restart
  else
    echo "restart the print server to load the policy, then run this again" >&2
    exit 1
  fi
  # The server answers again before the queue is added.
  for _ in $(seq 1 50); do lpstat -r >/dev/null 2>&1 && break; sleep 0.2; done
fi

lpadmin -p Pellmark_Virtual_Printer -D "Pellmark Virtual Printer" -E -v pellmark:/ -P "$folder/Pellmark.ppd" \
  -o printer-op-policy=pellmark-local
echo "Pellmark_Virtual_Printer installed"
