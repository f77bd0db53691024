#!/usr/bin/env bash
# The idle application: launched with its main window closed (--hidden), the
# engine running and the model polling every 2 s, measured over one minute
# (BENCH_SECONDS to change it): CPU of one core, resident memory of the
# program and of the program with its engine, and the time from launch to
# the engine's ready event, from that event to "protected", the quit (SIGTERM
# to the program's exit, with the proxy setting restored and the engine gone)
# and the longest main-thread step while User Rules opens with 300,000 rules,
# while a backup of that size is imported and while Apply stores them again,
# and once more (an import) with settings sync on
# (bench/app/user_rules_bench). Everything runs in temporary XDG folders with
# the network-setup tool on a state file of its own and, as on a GNOME desktop,
# the desktop's proxy settings through gsettings in a D-Bus session and a
# dconf database of the bench's own (OVELIX_BENCH_DESKTOP=none leaves them
# out); nothing of this machine's proxy setting is touched. Goals: < 1 % of a
# core, < 120 MB, < 1 s to ready, <= 0.5 s from ready to protected, <= 0.5 s
# to quit, <= 16 ms per step.
#   usage: bench/app/idle.sh [build-folder]
set -euo pipefail
build=${1:-"$(cd "$(dirname "$0")/../.." && pwd)/build"}
program="$build/OvelixHalvon.app/Contents/MacOS/OvelixHalvon"
seconds=${BENCH_SECONDS:-60}
[ -x "$program" ] || { echo "no $program; build the target ovelix_bundle" >&2; exit 1; }

world=$(mktemp -d /tmp/ovelix-idle.XXXXXX)
app=""
bus=""
cleanup() {
  if [ -n "$app" ] && kill -0 "$app" 2>/dev/null; then
    kill -TERM "$app"
    for _ in $(seq 100); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
  fi
  [ -n "$bus" ] && kill "$bus" 2>/dev/null
  rm -rf "$world"
}
trap cleanup EXIT
mkdir -p "$world/data/Ovelix Halvon" "$world/config" "$world/runtime" "$world/cache"
chmod 700 "$world/runtime"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
echo "{\"proxyPort\": $port, \"httpsFiltering\": false}" > "$world/data/Ovelix Halvon/halvon.json"
echo '{"services": [{"name": "Wi-Fi"}]}' > "$world/state.json"

export HOME="$world" XDG_DATA_HOME="$world/data" XDG_CONFIG_HOME="$world/config" \
  XDG_RUNTIME_DIR="$world/runtime" XDG_CACHE_HOME="$world/cache" \
  OVELIX_NETWORKSETUP_STATE="$world/state.json" \
  OVELIX_NETWORKSETUP_NMCLI=off OVELIX_NETWORKSETUP_ROUTES="$world/no-route-table" \
  OVELIX_STATUS_LOG=1 QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
unset PKEXEC_UID DBUS_SESSION_BUS_ADDRESS OVELIX_NETWORKSETUP_GSETTINGS || true
# The desktop: a D-Bus session of the bench's own, started with the variables
# above, so the dconf service it starts keeps its database in "$world/config".
desktop=none
if [ "${OVELIX_BENCH_DESKTOP:-gnome}" = gnome ] && command -v dbus-daemon >/dev/null && command -v gsettings >/dev/null \
  && gsettings list-keys org.gnome.system.proxy 2>/dev/null | grep -q autoconfig-url; then
  { read -r address; read -r bus; } < <(dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1)
  export DBUS_SESSION_BUS_ADDRESS="$address" XDG_CURRENT_DESKTOP=GNOME
  desktop=gnome
else
  export OVELIX_NETWORKSETUP_GSETTINGS=off XDG_CURRENT_DESKTOP=none
fi

ticks=$(getconf CLK_TCK)
now() { date +%s.%N; }

# A first, cold launch fills this fresh home's caches (fontconfig's among
# them), as a user's machine already has them; it is timed and reported too.
cold=""
launched=$(now)
"$program" --hidden 2>"$world/cold.log" &
app=$!
for _ in $(seq 3000); do
  if grep -q '^engine: running$' "$world/cold.log" 2>/dev/null; then cold=$(now); break; fi
  kill -0 "$app" 2>/dev/null || { cat "$world/cold.log" >&2; exit 1; }
  sleep 0.01
done
[ -n "$cold" ] || { echo "the engine never became ready" >&2; cat "$world/cold.log" >&2; exit 1; }
kill -TERM "$app"; wait "$app" || true; app=""
coldSeconds=$(python3 -c "print(f'{$cold - $launched:.3f}')")

launched=$(now)
"$program" --hidden 2>"$world/stderr.log" &
app=$!

ready=""; started=""
for _ in $(seq 3000); do           # at most 30 s
  if [ -z "$started" ] && grep -q '^engine: starting$' "$world/stderr.log" 2>/dev/null; then started=$(now); fi
  if grep -q '^engine: running$' "$world/stderr.log" 2>/dev/null; then ready=$(now); break; fi
  kill -0 "$app" 2>/dev/null || { cat "$world/stderr.log" >&2; exit 1; }
  sleep 0.01
done
[ -n "$ready" ] || { echo "the engine never became ready" >&2; cat "$world/stderr.log" >&2; exit 1; }
protected=""
for _ in $(seq 1000); do           # at most 10 s
  if grep -q '^status: protected$' "$world/stderr.log" 2>/dev/null; then protected=$(now); break; fi
  sleep 0.005
done
[ -n "$protected" ] || { echo "the application never read protected" >&2; cat "$world/stderr.log" >&2; exit 1; }


engine=$(cat "/proc/$app/task/$app/children" | awk '{print $1}')
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
sleep 2                            # let start-up settle before measuring
app0=$(cpu "$app"); engine0=$(cpu "$engine"); t0=$(now)
peak=0; peakAll=0
for _ in $(seq "$seconds"); do
  sleep 1
  r=$(rss "$app"); e=$(rss "$engine")
  [ "$r" -gt "$peak" ] && peak=$r
  [ $((r + e)) -gt "$peakAll" ] && peakAll=$((r + e))
done
app1=$(cpu "$app"); engine1=$(cpu "$engine"); t1=$(now)

# Quit as the session would: SIGTERM, then the program's exit.
grep -q '"enabled": true' "$world/state.json" || { echo "the proxy setting was never switched on" >&2; exit 1; }
if [ "$desktop" = gnome ] && [ "$(gsettings get org.gnome.system.proxy mode)" != "'auto'" ]; then
  echo "the desktop's proxy setting was never switched on" >&2; exit 1
fi
quitAsked=$(now)
kill -TERM "$app"
for _ in $(seq 2000); do kill -0 "$app" 2>/dev/null || break; sleep 0.002; done
quitDone=$(now)
kill -0 "$app" 2>/dev/null && { echo "the application did not quit" >&2; exit 1; }
wait "$app" || true; app=""
restored=yes; grep -q '"enabled": false' "$world/state.json" || restored=NO
if [ "$desktop" = gnome ] && [ "$(gsettings get org.gnome.system.proxy mode)" != "'none'" ]; then restored=NO; fi
engineGone=yes; kill -0 "$engine" 2>/dev/null && engineGone=NO

rulesStep=""
if [ -x "$build/bench/app/user_rules_bench" ]; then
  "$build/bench/app/user_rules_bench" >"$world/rules.txt" 2>/dev/null || true
  rulesStep=$(sed -n 's/.*opening the page *longest main-thread step *\([0-9.]*\) ms.*/\1/p' "$world/rules.txt")
fi

python3 - "$launched" "${started:-$ready}" "$ready" "$t0" "$t1" "$app0" "$app1" "$engine0" "$engine1" "$ticks" "$peak" "$peakAll" "$coldSeconds" "$protected" "$quitAsked" "$quitDone" "$restored" "$engineGone" "${rulesStep:-nan}" "$desktop" <<'PY'
import sys, math
launched, started, ready, t0, t1 = map(float, sys.argv[1:6])
a0, a1, e0, e1, ticks, peak, peak_all = map(int, sys.argv[6:13])
cold = float(sys.argv[13])
protected, quit_asked, quit_done = map(float, sys.argv[14:17])
restored, engine_gone, rules_step, desktop = sys.argv[17], sys.argv[18], float(sys.argv[19]), sys.argv[20]
wall = t1 - t0
app_cpu = (a1 - a0) / ticks / wall * 100
engine_cpu = (e1 - e0) / ticks / wall * 100
print(f"idle over {wall:.0f} s, main window closed, polling every 2 s")
print(f"  application CPU   {app_cpu:6.2f} % of one core   (goal < 1 %, ratio {app_cpu / 1.0:.2f} of the goal)")
print(f"  engine CPU        {engine_cpu:6.2f} % of one core   (the engine stand-in, for comparison)")
print(f"  application RSS   {peak / 1024:6.1f} MB peak          (goal < 120 MB, ratio {peak / 1024 / 120:.2f})")
print(f"  with the engine   {peak_all / 1024:6.1f} MB peak")
print(f"  launch to ready   {ready - launched:6.3f} s               (goal < 1 s, ratio {(ready - launched) / 1.0:.2f})")
print(f"    of which launch to the engine's start {started - launched:6.3f} s (the application),")
print(f"    and the engine's start to its ready event {ready - started:6.3f} s (the engine)")
print(f"  cold first launch {cold:6.3f} s to ready       (fresh caches, ratio {cold / 1.0:.2f})")
print(f"  ready to protected {protected - ready:5.3f} s               (goal <= 0.5 s, ratio {(protected - ready) / 0.5:.2f}); launch to protected {protected - launched:.3f} s")
print(f"  quit              {quit_done - quit_asked:6.3f} s               (goal <= 0.5 s, ratio {(quit_done - quit_asked) / 0.5:.2f}); proxy restored: {restored}, engine gone: {engine_gone}")
print(f"    desktop proxy settings: {'GNOME (gsettings, D-Bus session, dconf)' if desktop == 'gnome' else 'none (the state file only)'}")
if math.isnan(rules_step):
    print("  User Rules step   (build/bench/app/user_rules_bench not built)")
else:
    print(f"  User Rules step   {rules_step:6.1f} ms longest main-thread step while it opens with 300,000 rules (goal <= 16 ms, ratio {rules_step / 16:.2f})")
PY
if [ -s "$world/rules.txt" ]; then sed -n 's/^  \(importing\|applying\|after\|the sync\)/    \1/p' "$world/rules.txt"; fi
