#!/usr/bin/env bash
# Port 6454 shared on one machine: OLA's daemon (olad, from Debian) listens
# for Art-Net on this side of the private show network (scripts/netns-run
# --lan), run the way its users run it (its own user and config folder, the
# Art-Net plugin only, its first input port patched), and headless mode with
# --artnet starts after it on the same machine. A third program on the show
# side sends ArtDmx to this machine's own address (unicast) for OLA's
# port-address, one frame every 40 ms, each numbered in its first slot: OLA
# must get every one of them (ola_recorder, OLA's own client, records them),
# none taken by the bridge. The third program then broadcasts an ArtPoll on
# the show link: the bridge still answers it. Fails loudly when olad cannot
# start.
#
#   ola_shares_port.sh PROGRAM      (inside scripts/netns-run --lan only)
set -euo pipefail
. "$(dirname "$0")/olad_plugins.sh"
program=$1
fail() { echo "ola_shares_port: $*" >&2; exit 1; }
[ -n "${DMX2KVN_NETNS_LAN:-}" ] && [ -n "${DMX2KVN_LAN_PEER:-}" ] ||
  fail "not inside scripts/netns-run --lan; refusing to start olad"
id olad >/dev/null 2>&1 || fail "no user olad: install Debian's ola (scripts/deps.sh)"
python=/usr/bin/python3
[ -x "$python" ] || fail "no $python (scripts/deps.sh)"

work=$(mktemp -d /tmp/dmx2kvn-ola-share.XXXXXX)
config=$work/olad
mkdir -p "$config"
olad_pid=
program_pid=
recorder_pid=
cleanup() {
  [ -n "$recorder_pid" ] && kill "$recorder_pid" 2>/dev/null || true
  [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null || true
  [ -n "$olad_pid" ] && kill "$olad_pid" 2>/dev/null && wait "$olad_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
show() { nsenter --net="$DMX2KVN_LAN_PEER" "$@"; }

# Only the Art-Net plugin, on this side's link (lan0, 192.0.2.10): its first
# input port, patched to OLA universe 3, listens to port-address 1:2:3.
printf 'enabled = true\nip = 192.0.2.10\nnet = 1\nsubnet = 2\noutput_ports = 0\n' >"$config/ola-artnet.conf"
olad_only_plugins "$config" artnet
chown -R olad "$config"
chmod 0755 "$work"

# olad first, as on a machine where OLA runs as a service and the bridge is
# started later: the socket bound last is the bridge's.
setpriv --reuid olad --regid "$(id -g olad)" --clear-groups \
  olad -c "$config" --no-http --no-register-with-dns-sd -l 3 >"$work/olad.log" 2>&1 &
olad_pid=$!
devices=
for _ in $(seq 100); do
  devices=$(ola_dev_info 2>/dev/null || true)
  case "$devices" in *ArtNet*) break ;; esac
  kill -0 "$olad_pid" 2>/dev/null || { cat "$work/olad.log" >&2; fail "olad ended at start"; }
  sleep 0.1
done
case "$devices" in *ArtNet*) ;; *) cat "$work/olad.log" >&2; fail "olad did not start its Art-Net plugin";; esac
ola_patch -d "$(sed -n 's/^Device \([0-9]*\): ArtNet.*/\1/p' <<<"$devices")" -p 0 -i -u 3

XDG_STATE_HOME=$work/state "$program" --headless --simulate --artnet 1:2:4 --interface lan0 \
  --status-interval 0 2>"$work/program.log" &
program_pid=$!
for _ in $(seq 100); do
  grep -q "answering ArtPoll" "$work/program.log" && break
  kill -0 "$program_pid" 2>/dev/null || fail "the program ended at start: $(cat "$work/program.log")"
  sleep 0.1
done
grep -q "answering ArtPoll" "$work/program.log" || fail "the program did not start its Art-Net output"

ola_recorder -r "$work/recorded.txt" -u 3 >/dev/null 2>&1 &
recorder_pid=$!
sleep 0.5

# The third program, on the show side: 50 ArtDmx to 192.0.2.10:6454, then a
# broadcast ArtPoll on the show link and the replies it gets.
show "$python" - >"$work/replies.txt" <<'PY'
import socket, time
frames = 50
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for k in range(1, frames + 1):
    levels = bytes([k]) + bytes(511)
    s.sendto(b"Art-Net\0" + bytes([0x00, 0x50, 0, 14, k, 0, 0x23, 0x01, 0x02, 0x00]) + levels,
             ("192.0.2.10", 6454))
    time.sleep(0.04)
poller = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
poller.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
poller.bind(("192.0.2.20", 6454))
poller.settimeout(1.0)
poller.sendto(b"Art-Net\0" + bytes([0x00, 0x20, 0, 14, 0, 0]), ("192.0.2.255", 6454))
try:
    while True:
        reply, sender = poller.recvfrom(2048)
        if reply[:10] == b"Art-Net\0\x00\x21":
            print(sender[0], reply[26:44].split(b"\0")[0].decode(errors="replace"))
except socket.timeout:
    pass
PY
sleep 0.3
kill -INT "$recorder_pid" 2>/dev/null || true
wait "$recorder_pid" 2>/dev/null || true
recorder_pid=

# Each recorded frame "3 v1,v2,...": the first slot numbers the frame.
awk -v frames=50 '
  $1 == 3 && $2 != "" { split($2, v, ","); seen[v[1]] = 1 }
  END {
    for (k = 1; k <= frames; k++) if (!(k in seen)) { missing = missing " " k; bad++ }
    if (bad) print "OLA missed " bad " of " frames " frames:" missing
    exit bad > 0
  }' "$work/recorded.txt" || fail "OLA did not get every frame sent to this machine"
grep -q "^192.0.2.10 dmx2kvn$" "$work/replies.txt" ||
  fail "the bridge did not answer a broadcast ArtPoll; replies: $(cat "$work/replies.txt")"
kill -TERM "$program_pid"
wait "$program_pid" || fail "the program did not end cleanly on SIGTERM: $(cat "$work/program.log")"
program_pid=
echo "ola_shares_port: OLA got every frame sent to this machine while the bridge listened on port 6454"
