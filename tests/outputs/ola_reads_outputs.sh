#!/usr/bin/env bash
# OLA's daemon (olad, from Debian) as the receiver of our sACN and Art-Net:
# run the way its users run it (its own user, its own config folder, the
# E1.31 and Art-Net plugins only, their ports patched as inputs) on the show
# side of the private show network (scripts/netns-run --lan), while headless
# mode sends its virtual line's frames out of lan0. OLA's own client
# (ola_recorder) must read back levels of the line's frames on both
# universes, and OLA must see the sACN stream end when the program gets
# SIGTERM. Fails loudly when olad cannot start.
#
#   ola_reads_outputs.sh PROGRAM      (inside scripts/netns-run --lan only)
set -euo pipefail
. "$(dirname "$0")/olad_plugins.sh"
program=$1
fail() { echo "ola_reads_outputs: $*" >&2; exit 1; }
[ -n "${DMX2KVN_NETNS_LAN:-}" ] && [ -n "${DMX2KVN_LAN_PEER:-}" ] ||
  fail "not inside scripts/netns-run --lan; refusing to start olad"
id olad >/dev/null 2>&1 || fail "no user olad: install Debian's ola (scripts/deps.sh)"

work=$(mktemp -d /tmp/dmx2kvn-ola.XXXXXX)
config=$work/olad
mkdir -p "$config"
olad_pid=
program_pid=
cleanup() {
  [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null || true
  [ -n "$olad_pid" ] && kill "$olad_pid" 2>/dev/null && wait "$olad_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
show() { nsenter --net="$DMX2KVN_LAN_PEER" "$@"; }

# The E1.31 and Art-Net plugins on the show side's link; every other plugin
# off (none may look for hardware). Art-Net net 1, sub-net 2: its first
# input port, patched to OLA universe 3, listens to port-address 1:2:3.
printf 'enabled = true\nip = 192.0.2.20\ninput_ports = 1\noutput_ports = 0\n' >"$config/ola-e131.conf"
printf 'enabled = true\nip = 192.0.2.20\nnet = 1\nsubnet = 2\noutput_ports = 0\n' >"$config/ola-artnet.conf"
olad_only_plugins "$config" e131 artnet
chown -R olad "$config"
chmod 0755 "$work"

# Started as a plain command, not through show(): nsenter and setpriv exec
# what they run, so that $! is olad itself and the cleanup ends it (a
# function in the background is a subshell, and olad outlived its kill).
nsenter --net="$DMX2KVN_LAN_PEER" setpriv --reuid olad --regid "$(id -g olad)" --clear-groups \
  olad -c "$config" --no-http --no-register-with-dns-sd -l 3 >"$work/olad.log" 2>&1 &
olad_pid=$!
devices=
for _ in $(seq 100); do
  devices=$(show ola_dev_info 2>/dev/null || true)
  case "$devices" in *E1.31*ArtNet*|*ArtNet*E1.31*) break ;; esac
  kill -0 "$olad_pid" 2>/dev/null || { cat "$work/olad.log" >&2; fail "olad ended at start"; }
  sleep 0.1
done
case "$devices" in *E1.31*ArtNet*|*ArtNet*E1.31*) ;; *) cat "$work/olad.log" >&2; fail "olad did not start its plugins";; esac
device_of() { sed -n "s/^Device \([0-9]*\): $1.*/\1/p" <<<"$devices"; }
show ola_patch -d "$(device_of 'E1.31')" -p 0 -i -u 7
show ola_patch -d "$(device_of 'ArtNet')" -p 0 -i -u 3

XDG_STATE_HOME=$work/state "$program" --headless --simulate --sacn 7 --artnet 1:2:3 --interface lan0 \
  --status-interval 0 2>"$work/program.log" &
program_pid=$!
sleep 0.5
show timeout -s INT 1.5 ola_recorder -r "$work/show.txt" -u 3,7 >/dev/null 2>&1 || true
kill -TERM "$program_pid"
wait "$program_pid" || fail "the program did not end cleanly on SIGTERM: $(cat "$work/program.log")"
program_pid=
sleep 0.3

# Each recorded frame "U v1,v2,...": both universes, every level the
# line's pattern (slot i = (i + k) mod 256). A universe OLA has no data for
# yet is recorded without levels ("U").
awk '
  ($1 == 3 || $1 == 7) && $2 != "" {
    n = split($2, v, ",")
    if (n != 512) { print "universe " $1 ": " n " levels"; bad++; next }
    k = (v[1] + 255) % 256
    for (i = 1; i <= 512; i++) if (v[i] != (i + k) % 256) { print "universe " $1 ": slot " i " is " v[i]; bad++; next }
    seen[$1]++
  }
  END {
    if (seen[3] < 10 || seen[7] < 10) { print "frames read back: " seen[3] + 0 " on Art-Net, " seen[7] + 0 " on sACN"; bad++ }
    exit bad > 0
  }' "$work/show.txt" || fail "OLA did not read the line's levels"
grep -q "sent a termination for universe 7" "$work/olad.log" ||
  fail "OLA did not see the sACN stream end on SIGTERM"
echo "ola_reads_outputs: OLA read the line's levels on sACN universe 7 and Art-Net 1:2:3, and the stream's end"
