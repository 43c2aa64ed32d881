#!/usr/bin/env bash
# The program at rest, with the default settings on a private display, sound
# server and session bus: resident memory once its start-up is over, the CPU
# it uses while nobody dictates, and how long SIGTERM takes to end it.
#   bench/idle-figures.sh [program] [runs]
# Prints one line per run: rss_MB cpu_percent sigterm_ms.
# VK_IDLE_EXIT=1 also splits each exit (perf's scheduler and system-call
# tracepoints, on standard error): the program's own part from the signal to
# exit_group, its threads' exits, and what the kernel does after the last
# one (freeing the memory) until the parent's wait returns.
set -euo pipefail

program=${1:-build/default/programs/vantrel-kesto/vantrel-kesto}
runs=${2:-3}
settle=${VK_IDLE_SETTLE:-10}   # seconds after launch before measuring
window=${VK_IDLE_WINDOW:-30}   # seconds of CPU time sampled at rest
program=$(realpath "$program")

root=$(mktemp -d /tmp/vk-idle.XXXXXX)
cleanup() {
  [[ -n ${app:-} ]] && kill -KILL "$app" 2>/dev/null || true
  [[ -n ${xvfb:-} ]] && kill "$xvfb" 2>/dev/null || true
  [[ -n ${bus_pid:-} ]] && kill "$bus_pid" 2>/dev/null || true
  [[ -f $root/pulse/pid ]] && kill -KILL "$(cat "$root/pulse/pid")" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT

export XDG_RUNTIME_DIR=$root PULSE_RUNTIME_PATH=$root/pulse PULSE_STATE_PATH=$root/state HOME=$root
pulseaudio --daemonize=yes --exit-idle-time=-1 -n --use-pid-file=yes --disable-shm=yes \
  --log-target=file:"$root/pulse.log" --load="module-native-protocol-unix auth-anonymous=1" \
  --load="module-null-sink sink_name=vk_idle norewinds=1"
export PULSE_SERVER=unix:$root/pulse/native

display=:$((200 + RANDOM % 500))
Xvfb "$display" -nolisten tcp -screen 0 1280x800x24 >/dev/null 2>&1 &
xvfb=$!
export DISPLAY=$display QT_QPA_PLATFORM=xcb
read -r bus_address bus_pid < <(dbus-daemon --session --fork --print-address=1 --print-pid=1 | paste -sd' ')
export DBUS_SESSION_BUS_ADDRESS=$bus_address
sleep 1

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# "tid ticks name" of each thread, for VK_IDLE_THREADS=1.
thread_ticks() {
  for t in /proc/$1/task/*; do
    echo "${t##*/} $(awk '{print $14 + $15}' "$t/stat") $(tr ' ' _ <"$t/comm")"
  done | sort -k1,1
}

# From the signal our shell sends to the program to our wait's return, in ms.
exit_split() {
  awk -v shell="$1" -v app="$2" '
    { pid = $1 + 0; time = $2; sub(/:$/, "", time); time += 0 }
    pid == shell && /sys_enter_kill/ && !kill { kill = time }
    kill && pid == app && /sys_enter_exit_group/ && !group { group = time }
    group && pid == app && /sched_process_exit/ { dead = time }
    dead && pid == shell && /sys_exit_wait4/ && !reaped { reaped = time }
    END { printf "  exit: program %.1f ms, threads %.1f ms, kernel %.1f ms\n",
            (group - kill) * 1000, (dead - group) * 1000, (reaped - dead) * 1000 }'
}

for ((run = 1; run <= runs; run++)); do
  export XDG_CONFIG_HOME=$root/config$run XDG_DATA_HOME=$root/data$run XDG_CACHE_HOME=$root/cache$run
  mkdir -p "$XDG_CONFIG_HOME/vantrel-kesto"
  echo '{"soundEnabled": false, "lowerVolumeEnabled": false}' >"$XDG_CONFIG_HOME/vantrel-kesto/defaults.json"
  VANTREL_KESTO_FILE_LOGGING=1 "$program" >"$root/out$run" 2>&1 &
  app=$!
  sleep "$settle"
  rss=$(awk '/^VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$app/status")
  before=$(cpu_ticks "$app")
  [[ -n ${VK_IDLE_THREADS:-} ]] && thread_ticks "$app" >"$root/threads-before"
  if [[ -n ${VK_IDLE_PERF:-} ]]; then
    perf record -q -g -p "$app" -o "$VK_IDLE_PERF" -- sleep "$window" 2>/dev/null
  else
    sleep "$window"
  fi
  after=$(cpu_ticks "$app")
  if [[ -n ${VK_IDLE_THREADS:-} ]]; then
    thread_ticks "$app" >"$root/threads-after"
    join "$root/threads-before" "$root/threads-after" | awk '$4 > $2 {print "  busy thread:", $1, $3, $4 - $2, "ticks"}' >&2
  fi
  cpu=$(awk -v t=$((after - before)) -v hz="$ticks" -v w="$window" 'BEGIN {printf "%.2f", 100 * t / hz / w}')
  if [[ -n ${VK_IDLE_EXIT:-} ]]; then
    perf record -q -k mono -a -o "$root/exit.data" \
      -e syscalls:sys_enter_kill,syscalls:sys_enter_exit_group,syscalls:sys_exit_wait4,sched:sched_process_exit \
      -- sleep 2 2>/dev/null &
    recorder=$!
    sleep 0.5
  fi
  # Bash's own clock: forking date around the signal timed date as well,
  # tens of milliseconds on a busy machine.
  start=${EPOCHREALTIME/./}
  kill -TERM "$app"
  wait "$app" || true
  end=${EPOCHREALTIME/./}
  echo "$rss $cpu $(((end - start) / 1000))"
  if [[ -n ${VK_IDLE_EXIT:-} ]]; then
    wait "$recorder" || true
    perf script -i "$root/exit.data" -F pid,time,event 2>/dev/null | exit_split "$$" "$app" >&2 || true
  fi
  app=
done
