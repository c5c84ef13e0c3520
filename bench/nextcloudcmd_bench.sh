#!/usr/bin/env bash
# Times the Nextcloud desktop client's command-line sync (nextcloudcmd) against
# fernhold on loopback: the first sync of a folder of small files up to an
# empty account, a re-sync with nothing changed, and a second client's first
# sync of the same files down, beside `cp -r` of the same tree on the same
# disk as the floor. It only prints figures: the exit status says whether the
# harness could run, never whether a figure met its target.
#
# usage: bash bench/nextcloudcmd_bench.sh [build-dir]      (default build-dir: build)
#
# environment:
#   KEEP_TMP=1     keep the temp folder (config, server and client logs) and print its path
#   FILES=1000     number of files in the tree
#   SIZE=4096      bytes per file
#   RUNS=3         rounds; each starts a fresh server with a fresh account and
#                  fresh client folders (the medians are reported)
#
# Needs: nextcloudcmd (package nextcloud-desktop-cmd), curl, python3.
#
# What is measured, per round:
#   up        wall time of `nextcloudcmd` syncing the tree into an empty
#             account (one PUT per file plus the folder listings), in s
#   no-change wall time of a second `nextcloudcmd` run of the same folder with
#             nothing changed (one PROPFIND of the root, no transfer), in s;
#             this first re-sync also fills in the client's journal with the
#             permissions the upload replies did not carry
#   again     the median of three more such runs, in s
#   down      wall time of `nextcloudcmd` syncing the account into an empty
#             folder (one GET per file), in s
#   floor     `cp -r` of the tree to a new folder on the same file system, in s
#   memory    the server's VmHWM (peak resident set since it started) after
#             each step, and its VmRSS at the end, from /proc/PID/status
# The wall times include nextcloudcmd's own start-up and its journal writes,
# which no server can avoid; "client start-up" is a sync of an empty folder
# against an empty account, for scale.
set -uo pipefail

build=${1:-build}
if [[ ! -d $build ]]; then
  echo "nextcloudcmd_bench: build dir '$build' not found" >&2
  exit 2
fi
build=$(cd "$build" && pwd)
bin=$build/fernhold
here=$(cd "$(dirname "$0")" && pwd)
FILES=${FILES:-1000}
SIZE=${SIZE:-4096}
RUNS=${RUNS:-3}

for tool in nextcloudcmd curl python3; do
  command -v "$tool" >/dev/null || { echo "nextcloudcmd_bench: $tool not found" >&2; exit 2; }
done
[[ -x $bin ]] || { echo "nextcloudcmd_bench: $bin not found (build it: ninja -C $build fernhold)" >&2; exit 2; }

source "$here/lib.sh"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/fernhold-ncc-bench.XXXXXX")
srv_pid=""

alive() {
  local st
  [[ -n $1 && -r /proc/$1/stat ]] || return 1
  read -r _ _ st _ <"/proc/$1/stat" 2>/dev/null || return 1
  [[ $st != Z ]]
}

stop_server() {
  local i
  [[ -n $srv_pid ]] || return 0
  if alive "$srv_pid"; then
    kill -TERM "$srv_pid" 2>/dev/null
    for ((i = 0; i < 400; i++)); do alive "$srv_pid" || break; sleep 0.05; done
    alive "$srv_pid" && kill -KILL "$srv_pid" 2>/dev/null
  fi
  wait "$srv_pid" 2>/dev/null
  srv_pid=""
}

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  stop_server
  finish_tmp "$tmp" "$rc"
}
on_exit cleanup

median() { printf '%s\n' "$@" | grep -v FAIL | sort -g | awk '{a[NR]=$1} END{if (NR == 0) print "FAIL"; else if (NR%2) printf "%.3f\n", a[(NR+1)/2]; else printf "%.3f\n", (a[NR/2]+a[NR/2+1])/2}'; }
minimum() { printf '%s\n' "$@" | sort -g | head -1; }
maximum() { printf '%s\n' "$@" | sort -g | tail -1; }
since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN{printf "%.3f", b-a}'; }

port=$(free_ports 1)
url=http://127.0.0.1:$port
export HOME=$tmp/home XDG_CONFIG_HOME=$tmp/home/.config XDG_DATA_HOME=$tmp/home/.local/share
mkdir -p "$HOME"

echo "nextcloudcmd sync of $FILES files of $SIZE bytes against fernhold on 127.0.0.1, $RUNS rounds"
echo "binary: $bin"
echo "client: $(nextcloudcmd --version 2>&1 | grep -m1 -i version)"
echo "host: $(nproc) CPUs, $(awk '/MemTotal/{printf "%.1f GiB", $2/1048576}' /proc/meminfo) RAM, kernel $(uname -r); temp: $tmp ($(df -T "$tmp" | awk 'NR==2{print $2}'))"

src=$tmp/src
python3 "$here/../e2e/synctree.py" flat "$src" "$FILES" "$SIZE"
echo "tree: $(find "$src" -type f | wc -l) files, $(du -sk "$src" | cut -f1) KiB on disk"
echo

# ---- the floor ----
floor=()
for ((r = 0; r < RUNS; r++)); do
  rm -rf "$tmp/cp"
  sync -f "$tmp" 2>/dev/null || sync
  t0=$EPOCHREALTIME
  cp -r "$src" "$tmp/cp"
  floor+=("$(since "$t0")")
done
rm -rf "$tmp/cp"

# ---- the rounds ----
cfg=$tmp/fernhold.json
# ncc LOG DIR: one nextcloudcmd run; prints its wall time in s, or FAIL.
ncc() {
  local t0 rc=0
  t0=$EPOCHREALTIME
  nextcloudcmd --non-interactive -u bench -p benchpass1 "$2" "$url" </dev/null >"$1" 2>&1 || rc=$?
  if ((rc == 0)); then since "$t0"; else echo FAIL; fi
}
up=() nochange=() again=() down=() empty=() hwm_up=() hwm_nc=() hwm_down=() rss_end=() notes=()
for ((r = 1; r <= RUNS; r++)); do
  rm -rf "$tmp/data" "$tmp/cache" "$tmp"/fernhold.db* "$tmp/a" "$tmp/b" "$tmp/e"
  cat >"$cfg" <<EOF
{"listen": "127.0.0.1:$port", "db_path": "$tmp/fernhold.db", "data_dir": "$tmp/data",
 "cache_dir": "$tmp/cache"}
EOF
  FERNHOLD_PASSWORD=benchpass1 "$bin" -config "$cfg" user add bench >"$tmp/user-add.log" 2>&1 ||
    { echo "user add failed:"; cat "$tmp/user-add.log"; exit 1; }
  "$bin" -config "$cfg" serve 2>"$tmp/fernhold-$r.log" &
  srv_pid=$!
  for ((i = 0; i < 200; i++)); do
    [[ $(curl -s -o /dev/null -w '%{http_code}' -X OPTIONS -u bench:benchpass1 "$url/remote.php/dav/files/bench/") == 200 ]] && break
    alive "$srv_pid" || { echo "fernhold exited:"; tail -n 20 "$tmp/fernhold-$r.log"; exit 1; }
    sleep 0.05
  done
  cp -r "$src" "$tmp/a"
  mkdir -p "$tmp/b" "$tmp/e"

  up+=("$(ncc "$tmp/up-$r.log" "$tmp/a")")
  hwm_up+=("$(proc_kib "$srv_pid" VmHWM)")
  nochange+=("$(ncc "$tmp/nochange-$r.log" "$tmp/a")")
  hwm_nc+=("$(proc_kib "$srv_pid" VmHWM)")
  ag=()
  for ((k = 0; k < 3; k++)); do ag+=("$(ncc "$tmp/again-$r-$k.log" "$tmp/a")"); done
  again+=("$(median "${ag[@]}")")
  down+=("$(ncc "$tmp/down-$r.log" "$tmp/b")")
  hwm_down+=("$(proc_kib "$srv_pid" VmHWM)")
  rss_end+=("$(proc_kib "$srv_pid")")
  n_up=$(find "$tmp/data/bench/files" -type f | wc -l)
  n_down=$(find "$tmp/b" -type f ! -name '.sync_*' | wc -l)
  # For scale: the client alone, syncing an empty folder with a fresh account.
  FERNHOLD_PASSWORD=benchpass1 "$bin" -config "$cfg" user add bench2 >>"$tmp/user-add.log" 2>&1
  t0=$EPOCHREALTIME
  if nextcloudcmd --non-interactive -u bench2 -p benchpass1 "$tmp/e" "$url" </dev/null >"$tmp/empty-$r.log" 2>&1; then
    empty+=("$(since "$t0")")
  else
    empty+=(FAIL)
  fi
  note=""
  ((n_up == FILES)) || note+=" server holds $n_up files;"
  ((n_down == FILES)) || note+=" client B holds $n_down files;"
  [[ " ${up[-1]} ${nochange[-1]} ${ag[*]} ${down[-1]} ${empty[-1]} " == *" FAIL "* ]] &&
    note+=" a nextcloudcmd run exited non-zero (KEEP_TMP=1 keeps its log);"
  alive "$srv_pid" || note+=" fernhold exited during the round;"
  notes+=("$note")
  printf '   round %d: up %7s s  no-change %7s s  again %7s s  down %7s s  client start-up %7s s  VmHWM %6s MiB  VmRSS at end %6s MiB%s\n' \
    "$r" "${up[-1]}" "${nochange[-1]}" "${again[-1]}" "${down[-1]}" "${empty[-1]}" "$(mib "${hwm_down[-1]}")" "$(mib "${rss_end[-1]}")" \
    "${note:+   !!$note}"
  stop_server
done
echo

# ---- summary ----
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{ if (b+0 == 0 || a == "FAIL") print "-"; else printf "%.1fx", a/b }'; }
fl=$(median "${floor[@]}")
echo "== summary (wall seconds, median of $RUNS rounds, min-max; /floor: over the median cp -r)"
printf '%-26s %9s %19s %9s  %s\n' step median "min-max" "/floor" notes
row() {
  local name=$1 note=$2
  shift 2
  local m
  m=$(median "$@")
  printf '%-26s %9s %19s %9s  %s\n' "$name" "$m" "$(minimum "$@")-$(maximum "$@")" "$(ratio "$m" "$fl")" "$note"
}
row "up: first sync" "$FILES PUTs into an empty account" "${up[@]}"
row "no-change re-sync" "the first after the upload" "${nochange[@]}"
row "no-change re-sync again" "median of the next 3 per round" "${again[@]}"
row "down: first sync" "$FILES GETs into an empty folder" "${down[@]}"
row "client start-up" "empty folder, empty account" "${empty[@]}"
row "floor: cp -r" "same tree, same file system" "${floor[@]}"
echo "server memory, median over rounds (each round a fresh server): VmHWM after up $(mib "$(median "${hwm_up[@]}")") MiB, after no-change $(mib "$(median "${hwm_nc[@]}")") MiB, after down $(mib "$(median "${hwm_down[@]}")") MiB; VmRSS at end $(mib "$(median "${rss_end[@]}")") MiB"
for ((r = 0; r < RUNS; r++)); do
  [[ -n ${notes[r]} ]] && echo "!! round $((r + 1)):${notes[r]}"
done
exit 0
