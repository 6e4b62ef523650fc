#!/usr/bin/env bash
# tshark (a real third-party reader of usbmon captures) opens every capture
# in tests/captures/ without error, finds no malformed packet, and its FTDI
# dissector decodes the status bytes of their bulk-IN packets. A capture
# without the device's descriptors gets the dissector by decode-as on its
# device (bus << 16 | address). Files only: nothing is captured live.
#   tshark_captures.sh DIR
set -euo pipefail
dir=$1
scratch=$(mktemp -d "${TMPDIR:-/tmp}/h-cap-tshark-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
status=0
for capture in "$dir"/*.pcap; do
  name=$(basename "$capture")
  read -r bus address < <(tshark -n -r "$capture" -c 1 -T fields -e usb.bus_id -e usb.device_address 2>/dev/null)
  device=$(printf '0x%04x%04x' "$bus" "$address")
  if ! tshark -n -r "$capture" -d "usb.device==$device,ftdi-ft" -T fields -e ftdi-ft.line_status -e _ws.malformed \
      >"$scratch/out" 2>"$scratch/err"; then
    echo "FAIL $name: tshark did not read it: $(grep -v 'could be dangerous' "$scratch/err")"; status=1; continue
  fi
  if grep -v 'could be dangerous' "$scratch/err" | grep -q .; then
    echo "FAIL $name: tshark said: $(grep -v 'could be dangerous' "$scratch/err")"; status=1
  fi
  if cut -f2 "$scratch/out" | grep -q .; then echo "FAIL $name: malformed packets"; status=1; fi
  if ! cut -f1 "$scratch/out" | grep -q '0x'; then echo "FAIL $name: no FTDI line status decoded"; status=1; fi
  [ "$status" = 0 ] && echo "ok $name: $(cut -f1 "$scratch/out" | grep -c 0x) packets with FTDI line status"
done
exit $status
