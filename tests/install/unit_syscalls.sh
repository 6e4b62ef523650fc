#!/usr/bin/env bash
# Runs headless mode as the service runs it, as far as that can be shown
# without systemd as PID 1, and checks what it does against the unit's
# restrictions:
#
#   unit_syscalls.sh PROGRAM UNIT_FILE WORKDIR
#
# PROGRAM (the window program, which becomes the headless one, as the unit's
# ExecStart= does) runs under strace, as user nobody with no capabilities, no
# capability bounding set and no_new_privs (setpriv: DynamicUser=,
# CapabilityBoundingSet=, NoNewPrivileges=), in a PID namespace whose /proc
# hides other users' processes (ProtectProc=invisible), with a lock directory
# of its own. Four times: on the virtual line (--simulate), on it with the
# sACN and Art-Net outputs on, on it with the web view on and a viewer, and
# on a pseudo-terminal
# named with tty: (the serial port path: the UUCP lock, termios2, the look
# through /proc, the Pro widget probe). Both must keep running and end
# cleanly on SIGTERM; then every system call they made after the exec must be
# in the unit's SystemCallFilter= (expanded with `systemd-analyze
# syscall-filter`), every socket of a family in RestrictAddressFamilies=, no
# mapping writable and executable or made executable later
# (MemoryDenyWriteExecute=), no namespace made (RestrictNamespaces=) and no
# personality changed (LockPersonality=), nothing read in /proc but process
# folders (ProcSubset=pid). Last, that a port whose lock file
# names another user's process stays busy though /proc hides that process.
#
# Must run inside scripts/netns-run (the virtual line broadcasts) and as root
# (to become nobody); exits 77 (skipped) when not root.
set -euo pipefail

program=$1
unit=$2
work=$3

fail() {
  echo "unit_syscalls: $*" >&2
  exit 1
}

[ "${DMX2KVN_NETNS:-}" = 1 ] || fail "not inside scripts/netns-run; refusing to broadcast"
if [ "$(id -u)" -ne 0 ]; then
  echo "unit_syscalls: needs root to run the program as another user; skipped" >&2
  exit 77
fi
for tool in strace setpriv prlimit unshare systemd-analyze python3; do
  command -v "$tool" >/dev/null || fail "$tool is missing: run scripts/deps.sh"
done
[ -x "$program" ] || fail "no program at $program"

rm -rf "$work"
mkdir -p "$work"

# The unit's settings: the values of every line KEY=..., joined.
setting() {
  sed -n "s/^$1=//p" "$unit" | tr '\n' ' '
}

# The system calls the filter allows, one a line: its groups expanded from
# `systemd-analyze syscall-filter`, which prints each group as "@name" and
# then its members indented ("@group" or a call).
filter=$(setting SystemCallFilter)
[ -n "$filter" ] || fail "the unit has no SystemCallFilter="
case "$filter" in *"~"*) fail "a deny list (~) in SystemCallFilter= is not checked here: $filter" ;; esac
systemd-analyze syscall-filter >"$work/groups" 2>"$work/groups.stderr"
awk -v wanted="$filter" '
  /^@/ { group = $1; next }
  /^ +[@a-z0-9_]/ && group != "" { members[group] = members[group] " " $1 }
  function add(item,    n, parts, i) {
    if (item in seen) return
    seen[item] = 1
    if (substr(item, 1, 1) != "@") { print item; return }
    if (!(item in members)) { print "unknown group " item > "/dev/stderr"; exit 1 }
    n = split(members[item], parts, " ")
    for (i = 1; i <= n; i++) add(parts[i])
  }
  END { n = split(wanted, w, " "); for (i = 1; i <= n; i++) add(w[i]) }
' "$work/groups" | sort -u >"$work/allowed"
[ -s "$work/allowed" ] || fail "SystemCallFilter= ($filter) expands to nothing"
grep -qx sched_setscheduler "$work/allowed" || fail "the filter does not allow sched_setscheduler (real-time priority)"

families=$(setting RestrictAddressFamilies)
[ -n "$families" ] || fail "the unit has no RestrictAddressFamilies="

# LimitRTPRIO=20, where this machine lets root raise the limit (a container
# without CAP_SYS_RESOURCE does not): then the real-time request must be
# granted, else it is only checked to be made and in the filter.
rtprio=
realtime_granted=no
if prlimit --rtprio=20 true 2>/dev/null; then
  rtprio="prlimit --rtprio=20 --"
  realtime_granted=yes
else
  echo "unit_syscalls: the real-time limit cannot be raised here; checking only that priority 20 is asked for" >&2
fi

# run NAME ARGS...: the program under strace, as nobody, inside a PID and
# mount namespace of its own (strace inside too, so that every PID in the
# trace is one of that namespace); ends it with SIGTERM once its second
# summary line is out (generous deadline), and keeps its trace. strace ends
# with the program's exit status.
run() {
  local name=$1
  shift
  local log="$work/$name"
  # A lock directory and a hiding /proc of their own (the mount namespace
  # keeps both from the rest of the machine).
  local inner='
    set -e
    rtprio=$1; log=$2; shift 2
    mount -t proc -o hidepid=invisible proc /proc
    mount -t tmpfs -o mode=1777 tmpfs /run/lock
    strace -f -qq -s 64 -o "$log.trace" sh -c '"'"'echo $$ >"$0.pid"; exec "$@"'"'"' "$log" \
      $rtprio setpriv --reuid=65534 --regid=65534 --clear-groups --no-new-privs \
      --bounding-set=-all --inh-caps=-all -- "$@" 2>"$log.stderr" &
    tracer=$!
    for i in $(seq 600); do
      [ "$(grep -c "datagrams sent (" "$log.stderr" || true)" -ge 2 ] && break
      kill -0 "$tracer" 2>/dev/null || break
      sleep 0.1
    done
    [ -s "$log.pid" ] && kill -TERM "$(cat "$log.pid")" 2>/dev/null || true
    status=0
    wait "$tracer" || status=$?
    echo "$status" >"$log.status"
  '
  unshare --mount --pid --fork --propagation private sh -c "$inner" inner "$rtprio" "$log" "$program" "$@" ||
    fail "$name: could not run the program under strace ($?)"
  local status
  status=$(cat "$log.status" 2>/dev/null || echo none)
  [ "$status" = 0 ] || fail "$name: the program ended with status $status, not 0 on SIGTERM:
$(cat "$log.stderr")"
  grep -q "datagrams sent (" "$log.stderr" || fail "$name: no summary line from the program:
$(cat "$log.stderr")"
  check "$name" "$log.trace"
}

# check NAME TRACE: what the program did, from its first exec on.
check() {
  local name=$1 trace=$2
  # The program's own calls: those of the process from its exec of PROGRAM
  # on, and of every thread and child it starts after.
  python3 - "$program" "$trace" "$work/allowed" "$families" "$name" "$realtime_granted" <<'PY'
import re, sys
program, trace, allowed_file, families, name, realtime_granted = sys.argv[1:]
allowed = set(open(allowed_file).read().split())
families = set(families.split())
ours = set()
problems = []
used = set()
realtime = []
line_re = re.compile(r'^(\d+) +(?:<\.\.\. )?([a-z0-9_]+)(?:\(| resumed>)(.*)$')
for line in open(trace, errors="replace"):
    m = line_re.match(line)
    if not m:
        continue
    pid, call, rest = m.groups()
    if pid not in ours:
        # The exec of PROGRAM: the line may end "<unfinished ...>", its
        # result following on a "resumed" line; a path that exists is run.
        if call == "execve" and rest.startswith('"%s"' % program) and not re.search(r"= -1 ", rest):
            ours.add(pid)
        else:
            continue
    # Children and threads of ours are ours (the new PID may come on the
    # call's "resumed" line).
    if call in ("clone", "clone3", "fork", "vfork"):
        r = re.search(r"= (\d+)\s*$", rest)
        if r:
            ours.add(r.group(1))
        if re.search(r"CLONE_NEW", rest):
            problems.append("makes a namespace (RestrictNamespaces=): " + line.strip())
    if call == "sched_setscheduler":
        realtime.append(line.strip())
    if "resumed>" in line and "<..." in line:
        continue  # the same call, already counted at its start
    used.add(call)
    if call in ("unshare", "setns"):
        problems.append("namespace call (RestrictNamespaces=): " + line.strip())
    if call == "personality" and not re.match(r"(0xffffffff|PER_LINUX)\)", rest):
        problems.append("changes its personality (LockPersonality=): " + line.strip())
    if call == "socket":
        family = rest.split(",")[0]
        if family not in families:
            problems.append("socket family %s not in RestrictAddressFamilies=: %s" % (family, line.strip()))
    # ProcSubset=pid: only the process folders of /proc are there.
    for path in re.findall(r'"(/proc/[^"]*)"', rest):
        if not re.match(r"/proc/(\d+|self|thread-self)(/|$)", path):
            problems.append("reads %s, outside /proc's process folders (ProcSubset=pid): %s" % (path, line.strip()))
    if call in ("mmap", "mmap2"):
        args = rest.split(", ")
        if len(args) > 2 and "PROT_WRITE" in args[2] and "PROT_EXEC" in args[2]:
            problems.append("writable and executable mapping (MemoryDenyWriteExecute=): " + line.strip())
    if call in ("mprotect", "pkey_mprotect"):
        args = rest.split(", ")
        if len(args) > 2 and "PROT_EXEC" in args[2]:
            problems.append("makes memory executable (MemoryDenyWriteExecute=): " + line.strip())
if not ours:
    sys.exit("%s: the trace shows no exec of %s" % (name, program))
outside = sorted(used - allowed)
if outside:
    problems.append("system calls outside SystemCallFilter=: " + " ".join(outside))
# The receiver's request for real-time priority 20 is granted by
# LimitRTPRIO= alone, with no capability, inside the filter.
# (A call cut by another thread's ends "<unfinished ...>", its result on
# the next "resumed" line of the same thread.)
if not any("SCHED_FIFO, [20]" in r for r in realtime):
    problems.append("no request for real-time priority 20 (sched_setscheduler SCHED_FIFO): " + "; ".join(realtime))
elif realtime_granted == "yes" and not any(re.search(r"\) += 0$", r) for r in realtime):
    problems.append("real-time priority 20 refused: " + "; ".join(realtime))
if problems:
    sys.exit("%s:\n  " % name + "\n  ".join(problems))
print("%s: %d system calls, all in the filter: %s" % (name, len(used), " ".join(sorted(used))))
PY
}

# The virtual line: receiver, sender, datagrams, the real-time request.
run simulate --headless --simulate=24 --universe 7 --status-interval 1

# The lighting-network outputs too: sACN multicast, Art-Net broadcast and
# its listener on port 6454, the source identity kept in the state folder
# systemd gives the service (StateDirectory=, as STATE_DIRECTORY) under the
# instance's name (DMX2KVN_INSTANCE, as the unit sets it).
mkdir -p "$work/state"
chown 65534:65534 "$work/state"
export STATE_DIRECTORY="$work/state" DMX2KVN_INSTANCE=stage
run outputs --headless --simulate=24 --universe 7 --status-interval 1 --sacn 7 --artnet 0:0:7 --interface lo
unset STATE_DIRECTORY DMX2KVN_INSTANCE
[ -s "$work/state/sacn-cid" ] || fail "outputs: no source identity kept in the state folder"

# The web view (--web, on 127.0.0.1 and ::1), with a viewer asking for the
# page, the state and the metrics over both, and a refused POST, all along
# the run: libmicrohttpd's thread, its epoll and its sockets.
python3 - 8089 <<'PY' &
import http.client, sys, time
port = int(sys.argv[1])
deadline = time.time() + 120
while time.time() < deadline:
    for host, name in (("127.0.0.1", "127.0.0.1"), ("::1", "[::1]")):
        for method, path in (("GET", "/"), ("GET", "/status.json"), ("GET", "/metrics"), ("POST", "/")):
            try:
                c = http.client.HTTPConnection(host, port, timeout=2)
                c.request(method, path, headers={"Host": "%s:%d" % (name, port)})
                c.getresponse().read()
                c.close()
            except OSError:
                pass
    time.sleep(0.1)
PY
viewer=$!
run web --headless --simulate=24 --universe 7 --status-interval 1 --web 8089
kill "$viewer" 2>/dev/null || true
wait "$viewer" 2>/dev/null || true
grep -q "web view on http://127.0.0.1:8089/" "$work/web.stderr" || fail "web: the web view did not say where it listens:
$(cat "$work/web.stderr")"

# A pseudo-terminal as a serial port, open to nobody (the service reaches
# real ports through dialout). Its master is held by a small helper that
# drains what the program writes (the Pro widget probe) and sends no DMX.
python3 - "$work/pty" <<'PY' &
import os, pty, select, sys, time
master, slave = pty.openpty()
path = os.ttyname(slave)
os.chmod(path, 0o666)
os.close(slave)
with open(sys.argv[1], "w") as f:
    f.write(path)
deadline = time.monotonic() + 300
while time.monotonic() < deadline:
    if select.select([master], [], [], 1)[0]:
        try:
            os.read(master, 4096)
        except OSError:
            time.sleep(0.1)
PY
helper=$!
trap 'kill "$helper" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  [ -s "$work/pty" ] && break
  sleep 0.1
done
[ -s "$work/pty" ] || fail "the pseudo-terminal helper did not start"
run serial --headless --status-interval 1 --device "tty:$(cat "$work/pty")"

# With /proc hiding the processes of other users, a port whose UUCP lock
# file names a living process of another user (here: the helper, root) is
# still busy: the program asks the kernel whether that process lives
# (kill 0: EPERM), not /proc, and touches nothing.
pts=$(cat "$work/pty")
unshare --mount --propagation private sh -c '
  set -e
  mount -t proc -o hidepid=invisible proc /proc
  mount -t tmpfs -o mode=1777 tmpfs /run/lock
  printf "%10d\n" "$1" >"/run/lock/LCK..$(basename "$2")"
  setpriv --reuid=65534 --regid=65534 --clear-groups --no-new-privs --bounding-set=-all --inh-caps=-all -- \
    "$3" --list-devices --device "tty:$2" >"$4" 2>&1 || true
' sh "$helper" "$pts" "$program" "$work/busy" || fail "could not run the program with a held lock file"
grep -q "busy: /var/lock/LCK..$(basename "$pts") held by process $helper" "$work/busy" ||
  fail "a port locked by another user's process was not busy under a hiding /proc:
$(cat "$work/busy")"
echo "busy under a hiding /proc: $(grep busy "$work/busy")"
