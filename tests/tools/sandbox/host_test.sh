#!/usr/bin/env bash
# The device sandbox seen from the host: exit status, time-out, teardown after
# success, failure, time-out and a signal, the refusal of a shadowed fake,
# writes kept inside the sandbox directory, seeding and the HTTP bridge.
#   host_test.sh PATH/TO/sandbox [BUILD_DIR]   (with BUILD_DIR: the run command's device too)
set -uo pipefail
SANDBOX=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
BUILD=${2:-}
WORK=$(mktemp -d)
export TMPDIR=$WORK/tmp   # where the sandbox makes its own directories
mkdir -p "$TMPDIR"
trap 'rm -rf --one-file-system "$WORK"' EXIT
MARK=sbxtest-$$-$RANDOM   # names the processes started inside, for pgrep on the host
FAILS=0

check() { # description, command...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; FAILS=$((FAILS + 1)); fi
}
rc_of() { "$@" >/dev/null 2>&1; echo $?; }
nothing_left() { ! pgrep -f "$MARK" >/dev/null; }
no_own_dirs() { [ -z "$(ls -A "$TMPDIR")" ]; }

# --- exit status -------------------------------------------------------------------
for rc in 0 7; do
  check "exit status $rc is passed through" [ "$(rc_of "$SANDBOX" -- sh -c "exit $rc")" = "$rc" ]
done
check "no command is a usage error (125)" [ "$(rc_of "$SANDBOX")" = 125 ]
check "an unknown option is a usage error (125)" [ "$(rc_of "$SANDBOX" --bogus -- true)" = 125 ]
check "a missing build directory is refused (125)" [ "$(rc_of "$SANDBOX" --build "$WORK/none" -- true)" = 125 ]
check "the sandbox's own directories are removed" no_own_dirs

# --- --timeout: seconds to microseconds in integer arithmetic, beyond 2^31 us too ---
# shellcheck source=../../../tools/sandbox/lib/duration.bash
source "$(dirname "$SANDBOX")/lib/duration.bash"
refused() { ! microseconds "$1" >/dev/null; }
for row in 9000:9000000000 2147.5:2147500000 3000000:3000000000000 0.000001:1 1.2345678:1234567 \
           08:8000000 0.09:90000 999999999999:999999999999000000; do
  IFS=: read -r text want <<<"$row"
  check "--timeout $text is $want us" [ "$(microseconds "$text")" = "$want" ]
done
for text in "" 1e3 -5 .5 5. 1000000000000 "5 s"; do
  check "--timeout '$text' is refused" refused "$text"
done
check "a bad --timeout is a usage error (125)" [ "$(rc_of "$SANDBOX" --timeout 1e9 -- true)" = 125 ]
check "a time-out above 2147 s lets a short command finish" [ "$(rc_of "$SANDBOX" --timeout 9000 -- true)" = 0 ]

# --- teardown: every process started inside is gone when the sandbox returns ------
# Background processes on the device and in the peer namespace, left running.
spawn_inside="exec -a $MARK-bg sleep 300 & sandbox-peer bash -c 'exec -a $MARK-peer sleep 300' & "
for how in "success:true:0:60" "failure:false:1:60" "timeout:exec -a $MARK-fg sleep 300:124:3"; do
  IFS=: read -r name last want limit <<<"$how"
  rc=$(rc_of "$SANDBOX" --timeout "$limit" -- bash -c "$spawn_inside sleep 0.5; $last")
  check "after $name the status is $want" [ "$rc" = "$want" ]
  check "after $name nothing is left running" nothing_left
  check "after $name no sandbox directory is left" no_own_dirs
done

# A signal to the sandbox (what Ctrl-C does in a terminal) ends the device too.
"$SANDBOX" -- bash -c "$spawn_inside exec -a $MARK-fg sleep 300" >/dev/null 2>&1 &
SBX=$!
for _ in $(seq 100); do pgrep -f "^$MARK-fg" >/dev/null && break; sleep 0.1; done
check "the device was running before the signal" pgrep -f "^$MARK-fg"
kill -TERM "$SBX"
wait "$SBX"
check "after SIGTERM the sandbox exits with 143" [ $? = 143 ]
check "after SIGTERM nothing is left running" nothing_left
check "after SIGTERM no sandbox directory is left" no_own_dirs

# --- refusal: a fake command that would not resolve to the fake ---------------------
for name in reboot opkg-cl; do
  rm -f "$WORK/ran"
  rc=$(env "BASH_FUNC_$name%%=() { echo real; }" "$SANDBOX" --dir "$WORK/refuse" -- touch /sandbox/ran 2>/dev/null; echo $?)
  check "a shadowed '$name' is refused with 125" [ "$rc" = 125 ]
  check "a shadowed '$name' keeps the command from running" [ ! -e "$WORK/refuse/ran" ]
done

# --- nothing written outside the sandbox directory ----------------------------------
D=$WORK/dev1
probe=sandbox-probe-$MARK
"$SANDBOX" --dir "$D" -- bash -c "
  echo x >/etc/$probe && echo x >/$probe && mkdir -p /var/$probe /opt/$probe &&
  echo x >/opt/vomira/data/$probe &&
  ! echo x >/usr/$probe 2>/dev/null && ! echo x >$SANDBOX.$probe 2>/dev/null &&
  mount -o remount,rw / && date -s 2000-01-01 && hwclock -w && reboot -f" >/dev/null 2>&1
check "writes inside went where they may" [ $? = 0 ]
check "/etc inside is a private copy" [ -f "$D/.device/etc/$probe" ]
check "nothing written at /etc/$probe on the host" [ ! -e "/etc/$probe" ]
for p in "/$probe" "/var/$probe" "/opt/$probe" "/usr/$probe" "$SANDBOX.$probe"; do
  check "nothing written at $p on the host" [ ! -e "$p" ]
done
check "the data directory is DIR/data" [ -f "$D/data/$probe" ]
check "the system commands went to the fakes" [ "$(cut -f2 "$D/fake.log" | tr '\n' ' ')" = "mount date hwclock reboot " ]

# The same directory again: the caller's files are kept and the logs appended.
"$SANDBOX" --dir "$D" -- bash -c "echo wifi >/etc/wpa_supplicant.conf; reboot" >/dev/null 2>&1
"$SANDBOX" --dir "$D" -- bash -c "grep -qx wifi /etc/wpa_supplicant.conf && [ -f /opt/vomira/data/$probe ]" >/dev/null 2>&1
check "a second run on the same directory keeps its files" [ $? = 0 ]
check "the fake log is appended to" [ "$(wc -l <"$D/fake.log")" = 5 ]

# --rtc makes /dev/rtc0 present.
check "/dev/rtc0 is present with --rtc" [ "$(rc_of "$SANDBOX" --rtc -- test -e /dev/rtc0)" = 0 ]

# --- --seed: the ready data directory ----------------------------------------------
S=$WORK/seeded
mkdir -p "$S/data/template" && echo mine >"$S/data/template/interfaces"
"$SANDBOX" --dir "$S" --seed -- true
for d in cfg playlists effects zones cues static template; do
  check "--seed makes data/$d" [ -d "$S/data/$d" ]
done
for f in wpa_supplicant.conf wpa-psk.conf eth0-static.conf; do
  check "--seed provides template/$f" [ -s "$S/data/template/$f" ]
done
check "--seed keeps a template the caller wrote" [ "$(cat "$S/data/template/interfaces")" = mine ]
check "--seed provides a serial number" [ -s "$S/serial.id" ]
check "--seed provides the player's renderer description" grep -q '"com.vomiraserver.Framecast"' "$S/storage/renderers.json"
check "eth0-static.conf has its placeholders" grep -q '%ip%' "$S/data/template/eth0-static.conf"

# --- --data-size: the data directory is a tmpfs of that size, in the sandbox only ---
# shellcheck source=../../../tools/sandbox/lib/size.bash
source "$(dirname "$SANDBOX")/lib/size.bash"
for row in 4096:4096 3k:3072 3m:3145728 2G:2147483648 007:7; do
  IFS=: read -r text want <<<"$row"
  check "--data-size $text is $want bytes" [ "$(size_bytes "$text")" = "$want" ]
done
for text in "" 0 0m -5 1.5m 3mb "3 m" 1000000000000; do
  check "--data-size '$text' is refused" eval '! size_bytes "$text" >/dev/null'
done
check "a bad --data-size is a usage error (125)" [ "$(rc_of "$SANDBOX" --data-size 3x -- true)" = 125 ]
Z=$WORK/sized
mkdir -p "$Z/data/cfg" && echo kept >"$Z/data/cfg/mine.json"
host_mounts=$(cat /proc/self/mountinfo)
sized_probe() { # runs on the device: prints the facts the checks below compare
  local d=/opt/vomira/data
  stat -f -c '%T' "$d"
  df -B1 --output=size "$d" | tail -1 | tr -d ' '
  cat "$d/cfg/mine.json"
  # A write beyond the size fails for want of space.
  if head -c 5000000 /dev/zero >"$d/fill" 2>/dev/null; then echo filled; else echo full; fi
}
out=$("$SANDBOX" --dir "$Z" --data-size 3m -- bash -c "$(declare -f sized_probe); sized_probe")
check "--data-size: the data directory is a tmpfs" [ "$(sed -n 1p <<<"$out")" = tmpfs ]
check "--data-size: of the size given" [ "$(sed -n 2p <<<"$out")" = 3145728 ]
check "--data-size: filled from DIR/data" [ "$(sed -n 3p <<<"$out")" = kept ]
check "--data-size: a write beyond it fails" [ "$(sed -n 4p <<<"$out")" = full ]
check "--data-size: nothing of the device's writes reaches DIR/data" [ ! -e "$Z/data/fill" ]
check "--data-size: the host's mounts are those before" [ "$(cat /proc/self/mountinfo)" = "$host_mounts" ]

# --- --publish: the bridge to the device's HTTP port (in a network namespace of our own)
bridge_test() {
  ip link set lo up || return 1
  local port=18080 got rc
  "$SANDBOX" --publish "$port" -- bash -c "cd /sandbox && echo hello-from-device >hello.txt &&
      exec -a $MARK-http python3 -m http.server $port --bind 127.0.0.1" >/dev/null 2>&1 &
  local sbx=$!
  for _ in $(seq 100); do
    got=$(curl -sf "http://127.0.0.1:$port/hello.txt" 2>/dev/null) && break
    sleep 0.1
  done
  kill -TERM "$sbx"; wait "$sbx"
  [ "$got" = hello-from-device ] || { echo "bridge answered '$got'"; return 1; }
  ! curl -sf "http://127.0.0.1:$port/hello.txt" >/dev/null 2>&1 || { echo "bridge still answers"; return 1; }
  # A port that is taken on the host is refused.
  socat TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork SYSTEM:true &
  local holder=$!
  for _ in $(seq 100); do ss -Hltn "sport = :$port" | grep -q . && break; sleep 0.05; done
  rc=$(rc_of "$SANDBOX" --publish "$port" -- sleep 5)
  kill "$holder"; wait "$holder" 2>/dev/null
  [ "$rc" = 125 ] || { echo "a taken port gave $rc"; return 1; }
}
export -f bridge_test rc_of
export SANDBOX MARK
check "--publish bridges 127.0.0.1:PORT to the device" unshare -n bash -c bridge_test
check "after the bridge test nothing is left running" nothing_left
check "after the bridge test no sandbox directory is left" no_own_dirs

# --- the run command's device: Ctrl-C, SIGTERM and SIGHUP, to it or to its group ----
# The run command builds, then execs exactly this; each case runs in a network
# namespace of its own, so that port 8080 is its own.
run_device_test() { # signal, target (script or group)
  ip link set lo up || return 1
  local own sbx i
  own=$(mktemp -d "$WORK/run-$1-$2.XXXXXX")
  set -m   # a job of its own: its own process group, SIGINT not ignored
  TMPDIR=$own "$SANDBOX" --seed --build "$BUILD" --publish 8080 -- /bin/bash /run/sandbox/tools/lib/appliance \
    >"$own.log" 2>&1 </dev/null &
  sbx=$!
  set +m
  for i in $(seq 200); do
    curl -s -o /dev/null "http://127.0.0.1:8080/" 2>/dev/null && break
    sleep 0.1
  done
  [ "$i" -lt 200 ] || { echo "the device never answered"; cat "$own.log"; kill -KILL "$sbx"; return 1; }
  # The console shows the system log in the daemon's form.
  for i in $(seq 50); do
    grep -Eq '^[A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} vomira server\[[0-9]+\]: ' "$own.log" && break
    sleep 0.1
  done
  [ "$i" -lt 50 ] || { echo "no system log line on the console:"; cat "$own.log"; kill -KILL "$sbx"; return 1; }
  if [ "$2" = group ]; then kill "-$1" -- "-$sbx"; else kill "-$1" "$sbx"; fi
  for i in $(seq 100); do kill -0 "$sbx" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$sbx" 2>/dev/null; then
    echo "the run command still runs 10 s after SIG$1"
    kill -KILL $(pgrep -f "$own") 2>/dev/null; kill -KILL "$sbx"
    return 1
  fi
  wait "$sbx"
  local left
  left=$(pgrep -af "$own")
  [ -z "$left" ] || { echo "left running: $left"; kill -KILL $(pgrep -f "$own") 2>/dev/null; return 1; }
  ! ss -Hltn "sport = :8080" | grep -q . || { echo "127.0.0.1:8080 still listens"; return 1; }
  [ -z "$(ls -A "$own")" ] || { echo "left in TMPDIR: $(ls -A "$own")"; return 1; }
}
if [ -n "$BUILD" ]; then
  export -f run_device_test
  export BUILD WORK
  # A signal to the whole group races with the device's own end, so it goes three times.
  for sig in INT TERM HUP; do
    for target in script group group group; do
      check "the run command's device shows its log, and leaves nothing after SIG$sig to the $target" \
        unshare -n bash -c "run_device_test $sig $target"
    done
  done
fi

echo "$FAILS failure(s)"
[ "$FAILS" = 0 ]
