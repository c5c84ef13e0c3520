#!/usr/bin/env bash
# Rounds of kill -9 under load: many clients upload, delete (to the trash)
# and rename files while the server is killed outright; then, before and after
# the next start, what the disk, the index and the trash hold is checked
# against what the clients were told. Prints figures per round and in total;
# the exit status says whether the harness could run, and a lost
# acknowledged change shows as a figure, not as a failure.
#
# usage: bash bench/kill_rounds.sh [build-dir]      (default build-dir: build)
#
# environment:
#   ROUNDS=10     kill rounds
#   CLIENTS=50    concurrent clients, each in a folder of its own
#   RUN_SECS=3    seconds of load before each kill
#   KEEP_TMP=1    keep the temp folder and print its path
#
# What is printed per round:
#   acked         changes the server acknowledged in that round (PUT 201/204,
#                 DELETE 204, MOVE 201/204)
#   lost          acknowledged changes not found after the restart: an
#                 uploaded file missing or with other content, a deleted or
#                 moved-away file still there, a moved file missing at its new
#                 name (paths with a change in flight at the kill are left
#                 out: either outcome is right for them)
#   no-content    trash records whose content is gone, read from the database
#                 and the disk right after the kill, before the next start
#   no-record     items in the trash folder without a record, same moment
#   tmp-left      working files in tmp after the kill / after the next start
#   after-start   trash records without content and items without a record
#                 once the next start is up (its clean-up has run)
#
# Needs: curl, sqlite3, python3 (for free ports).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
build=${1:-build}
bin=$(cd "$build" && pwd)/fernhold
[[ -x $bin ]] || { echo "no server binary at $bin"; exit 1; }
for tool in curl sqlite3 python3; do
  command -v "$tool" >/dev/null || { echo "needs $tool"; exit 1; }
done
ROUNDS=${ROUNDS:-10}
CLIENTS=${CLIENTS:-50}
RUN_SECS=${RUN_SECS:-3}

tmp=$(mktemp -d /tmp/fh-kill-XXXXXX)
server_pid=""
cleanup() {
  local rc=$?
  [[ -n $server_pid ]] && kill -KILL "$server_pid" 2>/dev/null
  jobs -p | xargs -r kill 2>/dev/null || true
  finish_tmp "$tmp" "$rc"
}
on_exit cleanup

read -r port admin_port < <(free_ports 2)
make_bench_account "$tmp" "$bin" "$port" "$admin_port"
db=$tmp/fernhold.db
base="http://127.0.0.1:$port/remote.php/dav/files/bench"
auth=bench:benchpass1

start_server() {
  "$bin" -config "$cfg" serve 2>>"$tmp/server.log" &
  server_pid=$!
  for _ in $(seq 200); do
    curl -s -o /dev/null "http://127.0.0.1:$port/status.php" && return 0
    sleep 0.05
  done
  echo "server did not start"; tail -5 "$tmp/server.log"; exit 1
}

# One client: in folder c$1, for round $2, writes intents and results to its
# ledger: "I op args" before a request, "A op args" once acknowledged.
client() {
  local c=$1 round=$2 ledger=$tmp/ledger-$1 i=0 code
  local dir=c$c
  while :; do
    i=$((i + 1))
    local name=r$round-$i.txt body="c$c r$round i$i"
    echo "I put $dir/$name $body" >>"$ledger"
    code=$(curl -s -o /dev/null -w '%{http_code}' -u "$auth" -T - "$base/$dir/$name" <<<"$body" || true)
    [[ $code == 201 || $code == 204 ]] && echo "A put $dir/$name $body" >>"$ledger"
    if ((i % 3 == 0)); then
      local victim=$dir/r$round-$((i - 2)).txt
      echo "I del $victim" >>"$ledger"
      code=$(curl -s -o /dev/null -w '%{http_code}' -u "$auth" -X DELETE "$base/$victim" || true)
      [[ $code == 204 ]] && echo "A del $victim" >>"$ledger"
    fi
    if ((i % 5 == 0)); then
      local from=$dir/r$round-$((i - 1)).txt to=$dir/m$round-$i.txt
      echo "I mv $from $to" >>"$ledger"
      code=$(curl -s -o /dev/null -w '%{http_code}' -u "$auth" -X MOVE \
        -H "Destination: $base/$to" "$base/$from" || true)
      [[ $code == 201 || $code == 204 ]] && echo "A mv $from $to" >>"$ledger"
    fi
  done
}

# Trash records without content, and numbered trash entries without a record.
trash_mismatch() {
  local trash=$tmp/data/bench/trash ids no_content=0 no_record=0 id
  ids=$(sqlite3 "file:$db?mode=ro" "SELECT id FROM trash WHERE owner='bench'" 2>/dev/null || true)
  declare -A rec=()
  for id in $ids; do
    rec[$id]=1
    [[ -e $trash/$id ]] || no_content=$((no_content + 1))
  done
  for entry in "$trash"/*; do
    [[ -e $entry ]] || continue
    id=${entry##*/}
    [[ $id =~ ^[0-9]+$ ]] || continue
    [[ -n ${rec[$id]:-} ]] || no_record=$((no_record + 1))
  done
  echo "$no_content $no_record"
}

tmp_left() { find "$tmp/data/bench/tmp" -mindepth 1 -maxdepth 1 ! -name chunks | wc -l; }

# Replays every ledger: the expected content of each path ("-" for absent),
# leaving out paths whose last change was in flight.
check_lost() {
  python3 - "$tmp" "$tmp/data/bench/files" <<'PY'
import glob, os, sys
tmp, files = sys.argv[1], sys.argv[2]
acked = 0
lost = 0
for ledger in glob.glob(os.path.join(tmp, "ledger-*")):
    if ledger.endswith(".done"):
        continue
    want, unsure = {}, set()
    pending = None
    for line in open(ledger, encoding="utf-8"):
        kind, op, rest = line.rstrip("\n").split(" ", 2)
        if kind == "I":
            if pending:
                unsure.update(pending)
            args = rest.split(" ", 1) if op == "put" else rest.split(" ")
            pending = [args[0]] if op != "mv" else [args[0], args[1]]
            continue
        acked += 1
        pending = None
        if op == "put":
            path, body = rest.split(" ", 1)
            want[path] = body + "\n"
        elif op == "del":
            want[rest] = None
        elif op == "mv":
            src, dst = rest.split(" ")
            want[dst] = want.get(src, "?")
            want[src] = None
    if pending:
        unsure.update(pending)
    for path, body in want.items():
        if path in unsure or body == "?":
            continue
        p = os.path.join(files, path)
        if body is None:
            if os.path.exists(p):
                lost += 1
        else:
            try:
                got = open(p, encoding="utf-8").read()
            except OSError:
                got = None
            if got != body:
                lost += 1
    os.rename(ledger, ledger + ".done")
print(acked, lost)
PY
}

printf '%-6s %7s %5s %11s %10s %14s %12s\n' round acked lost no-content no-record "tmp-left" after-start
tot_acked=0 tot_lost=0 tot_nc=0 tot_nr=0 tot_after=0
start_server
for c in $(seq "$CLIENTS"); do
  curl -s -o /dev/null -u "$auth" -X MKCOL "$base/c$c"
done
for round in $(seq "$ROUNDS"); do
  pids=()
  for c in $(seq "$CLIENTS"); do
    client "$c" "$round" &
    pids+=($!)
  done
  sleep "$RUN_SECS"
  kill -KILL "$server_pid"
  wait "$server_pid" 2>/dev/null || true  # "Killed" is the point of the round
  server_pid=""
  kill "${pids[@]}" 2>/dev/null || true
  wait "${pids[@]}" 2>/dev/null || true
  read -r nc nr < <(trash_mismatch)
  left_killed=$(tmp_left)
  start_server
  read -r acked lost < <(check_lost)
  left_started=$(tmp_left)
  read -r anc anr < <(trash_mismatch)
  printf '%-6s %7s %5s %11s %10s %14s %12s\n' "$round" "$acked" "$lost" "$nc" "$nr" \
    "$left_killed / $left_started" "$anc / $anr"
  tot_acked=$((tot_acked + acked)) tot_lost=$((tot_lost + lost))
  tot_nc=$((tot_nc + nc)) tot_nr=$((tot_nr + nr)) tot_after=$((tot_after + anc + anr))
done
records=$(sqlite3 "file:$db?mode=ro" "SELECT count(*) FROM trash" 2>/dev/null || echo "?")
echo
echo "total: $tot_acked acknowledged changes, $tot_lost lost; trash records without content" \
  "before a start $tot_nc, items without a record $tot_nr, either after a start $tot_after;" \
  "$records trash records at the end"
