#!/usr/bin/env bash
# The Nextcloud desktop client (the GUI, Debian 12's nextcloud-desktop 3.7)
# set up against fernhold through its account wizard, as a person would do it,
# on a virtual X display.
#
# What it does: starts the given fernhold binary on a free loopback port with
# a configuration of its own (access log on) and an account that already holds
# a file, starts an Xvfb display through xvfb-run and the client on it, with a
# home folder, runtime folder and session bus of its own. Then it walks the
# wizard with the keys a person would press: Return on "Log in" of the welcome
# page, the server address typed and Return ("Next"), the sign-in through
# Login Flow v2 (the client hands the login address to xdg-open; a stand-in
# xdg-open of this script writes it down, and curl fetches the page and posts
# the login form as a browser would), and Return on the folder page ("Connect",
# every option left at its default, the local folder ~/Nextcloud). It checks
# that the client reaches "All synced" (its folder state "Success" in its log
# and "OK" from its file-manager socket), that the account's file came down, a
# file uploaded to the server with curl afterwards reaches the sync folder, and
# a file written in the sync folder reaches the server. Finally it types into
# the client's search field (that step only shows what the client asks; it
# never fails the run) and lists every request of the client that got a 4xx
# or 5xx status. Each step is printed; the last line is "desktop wizard: All
# synced" or "desktop wizard: FAILED at <step>: <reason>", exit status 0 or 1.
#
# The wizard's pages are recognised from the client's debug log ("Current
# Wizard page changed to N": 0 welcome, 1 server address, 4 browser sign-in,
# 6 folders), a screenshot of the display is taken at each step, and the
# client polls every 5 s (remotePollInterval in a nextcloud.cfg written
# beforehand; its default of 30 s applies to both the sign-in poll and the
# check for changes on the server). Nothing else of the wizard is preset.
#
# Needs: nextcloud (package nextcloud-desktop), xvfb-run (xvfb), xauth,
# xdotool, curl, python3, dbus-run-session (dbus-daemon); import (imagemagick)
# for the screenshots, which are skipped without it. It installs nothing and
# names what is missing.
#
# Run: bench/desktop_wizard.sh build/fernhold
#   ARTIFACTS=dir  copy the screenshots, the client's and the server's logs
#                  and the list of failed requests there (success or not)
#   KEEP_TMP=1     keep the temporary folder (it is kept anyway on failure)
# Every process it started (server, client and its session bus, xvfb-run and
# its Xvfb) is stopped when it ends, also on Ctrl-C or SIGTERM.
set -euo pipefail
unset DISPLAY WAYLAND_DISPLAY

readonly kUser=wizard
readonly kPassword=wizard-secret-1
readonly kWizardTitle='^Add Nextcloud account$'
readonly kScreen=1280x1024x24
readonly kPollMs=5000          # the client's poll interval (its minimum)
readonly kStartSec=30          # server, display, client window
readonly kPageSec=20           # one wizard page to the next
readonly kSignInPollSec=30     # sign-in done until the folder page (one poll)
readonly kConnectSec=10        # Return on "Connect" until the folder is added
readonly kConnectTries=3       # Return presses on "Connect" at most
readonly kSyncSec=60           # a sync result or a file to travel
readonly kStopSec=10           # a process to end after SIGTERM
readonly kCurlSec=20           # one request of this script

die() { echo "desktop wizard: $*" >&2; exit 2; }
[[ $# -eq 1 ]] || die "usage: $0 path/to/fernhold"
bin=$(realpath "$1")
[[ -x $bin ]] || die "$1 is not an executable"

missing=()
for tool in nextcloud:nextcloud-desktop xvfb-run:xvfb xauth:xauth xdotool:xdotool curl:curl \
  python3:python3 dbus-run-session:dbus-daemon; do
  command -v "${tool%%:*}" >/dev/null || missing+=("${tool%%:*} (package ${tool#*:})")
done
if ((${#missing[@]})); then
  printf 'desktop wizard: missing: %s\n' "${missing[@]}"
  echo "desktop wizard: FAILED at tools: ${#missing[@]} missing"
  exit 1
fi
have_import=1
command -v import >/dev/null || have_import=0

W=$(mktemp -d /tmp/desktop-wizard.XXXXXX)
home=$W/home
sync_dir=$home/Nextcloud
runtime=$W/run
shots=$W/shots
clog=$W/client.log
slog=$W/server.log
mkdir -p "$home/.config/Nextcloud" "$runtime" "$W/tmp" "$W/bin" "$shots"
chmod 700 "$runtime"

server_pid='' xvfb_run_pid='' xvfb_pid='' hold_pid='' bus_pid='' client_pid=''
step_name=start
failure=''
started=$SECONDS

# Sends SIGTERM to pid $1 and waits up to kStopSec for it to go, then SIGKILL.
stop_pid() {
  local pid=$1 i
  [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < kStopSec * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  echo "desktop wizard: pid $pid did not end on SIGTERM, killing it" >&2
  kill -KILL "$pid" 2>/dev/null || true
}

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  # The client first (its session bus ends with it), then the display, then
  # the server, which logs the client's last requests until then.
  stop_pid "$client_pid"
  [[ -z $bus_pid ]] || { stop_pid "$bus_pid"; wait "$bus_pid" 2>/dev/null || true; }
  stop_pid "$hold_pid" # xvfb-run then stops its Xvfb
  [[ -z $xvfb_run_pid ]] || { stop_pid "$xvfb_run_pid"; wait "$xvfb_run_pid" 2>/dev/null || true; }
  stop_pid "$xvfb_pid"
  [[ -z $server_pid ]] || { stop_pid "$server_pid"; wait "$server_pid" 2>/dev/null || true; }
  if [[ -n ${ARTIFACTS:-} ]]; then
    mkdir -p "$ARTIFACTS"
    cp -r "$shots/." "$ARTIFACTS/" 2>/dev/null || true
    cp "$clog" "$slog" "$W/client-errors.txt" "$W/xvfb.log" "$W/client.out" "$ARTIFACTS/" 2>/dev/null || true
    echo "desktop wizard: screenshots and logs in $ARTIFACTS"
  fi
  if ((rc)) || [[ ${KEEP_TMP:-} == 1 ]]; then
    echo "desktop wizard: temporary folder kept: $W"
  else
    rm -rf "$W"
  fi
  # The verdict is the last line; an exit that fail() did not explain is a
  # signal or an unexpected error.
  if ((rc == 0)); then
    echo "desktop wizard: All synced"
  else
    echo "desktop wizard: FAILED at ${failure:-$step_name: exit status $rc}"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

step() {
  step_name=$1
  echo "desktop wizard: [$((SECONDS - started))s] $1"
}
fail() {
  shot "failed"
  failure="$step_name: $*"
  if [[ -f $clog ]]; then
    echo "desktop wizard: last wizard pages: $(grep -oE 'Wizard page changed to +[0-9]+' "$clog" |
      grep -oE '[0-9]+$' | tr '\n' ' ')"
  fi
  exit 1
}

# wait_for SECONDS COMMAND...: runs COMMAND every 0.2 s until it succeeds;
# fails when SECONDS pass first.
wait_for() {
  local limit=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < limit)) || return 1
    sleep 0.2
  done
}

shot_n=0
# A screenshot of the whole display as shots/NN-name.png.
shot() {
  ((have_import)) && [[ -n ${DISPLAY:-} ]] || return 0
  shot_n=$((shot_n + 1))
  import -window root "$(printf '%s/%02d-%s.png' "$shots" "$shot_n" "$1")" 2>/dev/null || true
}

on_page() { grep -qE "Current Wizard page changed to +$1\s*$" "$clog" 2>/dev/null; }
in_log() { grep -qF -- "$1" "$clog" 2>/dev/null; }

wizard_window() { xdotool search --name "$kWizardTitle" 2>/dev/null | head -n 1; }
# Gives the wizard the keyboard focus and presses the keys $@ there (there
# is no window manager on the display to do the focusing).
press() {
  local win
  win=$(wizard_window)
  [[ -n $win ]] || return 1
  xdotool windowfocus --sync "$win" && xdotool key --delay 40 "$@"
}

# The client's file-manager socket: the sync state of path $1 ("OK" once it
# is in sync, "SYNC" while it is being synced, ...).
socket_status() {
  python3 - "$runtime/Nextcloud/socket" "$1" <<'PY'
import socket, sys, time
sock, path = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_UNIX)
try:
    s.connect(sock)
except OSError:
    sys.exit(1)
s.sendall(f"RETRIEVE_FILE_STATUS:{path}\n".encode())
s.settimeout(0.5)
buf, end = b"", time.time() + 2
while time.time() < end:
    try:
        d = s.recv(4096)
    except socket.timeout:
        continue
    if not d:
        break
    buf += d
    for line in buf.decode(errors="replace").splitlines():
        if line.startswith("STATUS:") and line.endswith(":" + path):
            print(line.split(":")[1])
            sys.exit(0)
sys.exit(1)
PY
}
in_sync() { [[ $(socket_status "$1" 2>/dev/null) == OK ]]; }

# curl, quiet and with a time limit, for every request of this script.
http() { curl -s --noproxy '*' --max-time "$kCurlSec" "$@"; }
has_content() { [[ -f $1 ]] && [[ $(cat "$1") == "$2" ]]; }
server_has() {
  [[ $(http -f -u "$kUser:$kPassword" "$BASE/remote.php/dav/files/$kUser/$1" 2>/dev/null) == "$2" ]]
}

# --- server -----------------------------------------------------------------
step "server: starting $bin on loopback"
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
BASE=http://127.0.0.1:$PORT
cfg=$W/config.json
cat >"$cfg" <<JSON
{"listen": "127.0.0.1:$PORT", "db_path": "$W/fernhold.db", "data_dir": "$W/data",
 "cache_dir": "$W/cache", "access_log": true}
JSON
FERNHOLD_PASSWORD=$kPassword "$bin" -config "$cfg" user add "$kUser" >"$W/user-add.log" 2>&1 ||
  fail "user add: $(cat "$W/user-add.log")"
"$bin" -config "$cfg" serve 2>"$slog" &
server_pid=$!
server_up() {
  kill -0 "$server_pid" 2>/dev/null || fail "the server exited: $(tail -n 5 "$slog")"
  http -o /dev/null "$BASE/status.php"
}
wait_for "$kStartSec" server_up || fail "the server does not answer on $BASE"
code=$(echo "on the server before the wizard" |
  http -o /dev/null -w '%{http_code}' -u "$kUser:$kPassword" -T - "$BASE/remote.php/dav/files/$kUser/before.txt")
[[ $code == 201 ]] || fail "PUT before.txt answered $code"

# --- display ----------------------------------------------------------------
step "display: xvfb-run"
# xvfb-run runs a stand-in command that writes the display's name and then
# waits; ending that command makes xvfb-run stop its Xvfb (and its shell say
# "Terminated", hence its messages go to the log too).
xvfb-run -a -e "$W/xvfb.log" -f "$W/Xauthority" -s "-screen 0 $kScreen -nolisten tcp" \
  sh -c 'echo $$ >"$1.pid"; echo "$DISPLAY" >"$1.tmp" && mv "$1.tmp" "$1"; exec sleep 86400' \
  sh "$W/display" 2>>"$W/xvfb.log" &
xvfb_run_pid=$!
display_up() {
  kill -0 "$xvfb_run_pid" 2>/dev/null || fail "xvfb-run exited: $(cat "$W/xvfb.log")"
  [[ -s $W/display ]]
}
wait_for "$kStartSec" display_up || fail "no display after ${kStartSec}s"
hold_pid=$(cat "$W/display.pid")
xvfb_pid=$(pgrep -P "$xvfb_run_pid" -x Xvfb || true)
export DISPLAY XAUTHORITY=$W/Xauthority
DISPLAY=$(cat "$W/display")
echo "desktop wizard: display $DISPLAY (Xvfb pid ${xvfb_pid:-?})"

# --- client -----------------------------------------------------------------
step "client: starting nextcloud with a fresh home"
# The client opens the login address with xdg-open; this one writes it down.
cat >"$W/bin/xdg-open" <<SH
#!/bin/sh
printf '%s\n' "\$1" >>"$W/opened"
SH
chmod +x "$W/bin/xdg-open"
cat >"$home/.config/Nextcloud/nextcloud.cfg" <<INI
[General]
skipUpdateCheck=true

[Nextcloud]
remotePollInterval=$kPollMs
skipUpdateCheck=true
INI
# A home, runtime folder and temporary folder of its own (the client's
# single-instance socket lives in the temporary folder, so that no other
# running client takes the start over), none of the caller's desktop or proxy
# settings, and English texts: the wizard window is found by its title.
env -u XDG_CURRENT_DESKTOP -u DESKTOP_SESSION -u KDE_FULL_SESSION -u GNOME_DESKTOP_SESSION_ID \
  -u DBUS_SESSION_BUS_ADDRESS -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME \
  -u BROWSER -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u all_proxy \
  HOME="$home" XDG_RUNTIME_DIR="$runtime" TMPDIR="$W/tmp" PATH="$W/bin:$PATH" \
  LANG=C.UTF-8 LC_ALL=C.UTF-8 LANGUAGE=en QT_QPA_PLATFORM=xcb no_proxy='*' \
  dbus-run-session -- sh -c 'echo $$ >"$1"; shift; exec "$@"' sh "$W/client.pid" \
  nextcloud --logdebug --logflush --logfile "$clog" >"$W/client.out" 2>&1 &
bus_pid=$!
client_started() {
  kill -0 "$bus_pid" 2>/dev/null || fail "the client exited: $(tail -n 5 "$W/client.out")"
  [[ -s $W/client.pid ]]
}
wait_for "$kStartSec" client_started || fail "the client did not start"
client_pid=$(cat "$W/client.pid")
wizard_shown() { client_started && [[ -n $(wizard_window) ]] && on_page 0; }
wait_for "$kStartSec" wizard_shown || fail "no wizard window on its welcome page after ${kStartSec}s"
sleep 0.5
shot welcome

# --- wizard: welcome page, server address --------------------------------
step "wizard: Return on \"Log in\""
press Return || fail "could not press Return in the wizard"
wait_for "$kPageSec" on_page 1 || fail "the server address page did not come"
sleep 0.5
shot server-address

step "wizard: typing $BASE, Return on \"Next\""
win=$(wizard_window)
xdotool windowfocus --sync "$win" && xdotool type --delay 30 "$BASE" || fail "could not type the address"
sleep 0.3
shot server-address-typed
press Return || fail "could not press Return in the wizard"
flow_opened() { [[ -s $W/opened ]]; }
wait_for "$kPageSec" on_page 4 || fail "the browser sign-in page did not come"
wait_for "$kPageSec" flow_opened || fail "the client did not open a login address"
sleep 0.3
shot browser-sign-in

# --- sign-in in the "browser" -------------------------------------------------
step "sign-in: login form with curl"
url=$(tail -n 1 "$W/opened")
[[ $url == "$BASE/index.php/login/v2/flow/"* ]] || fail "unexpected login address $url"
jar=$W/cookies
code=$(http -c "$jar" -b "$jar" -o "$W/flow.html" -w '%{http_code}' "$url")
[[ $code == 200 ]] || fail "GET of the login page answered $code"
# The form as a browser would send it: its own address unless it names
# another, every hidden field (an anti-forgery token, if the page has one),
# and the account's name and password in the text and password fields.
python3 - "$url" "$W/flow.html" "$kUser" "$kPassword" >"$W/form.args" <<'PY' || fail "no login form: $(head -c 300 "$W/flow.html")"
import html.parser, sys, urllib.parse
url, page, user, password = sys.argv[1:5]
class Form(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.action, self.fields, self.kinds, self.inside, self.found = None, [], set(), False, False
    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "form" and not self.found and (a.get("method") or "get").lower() == "post":
            self.action, self.inside, self.found = a.get("action") or "", True, True
        elif tag == "input" and self.inside and a.get("name"):
            kind = (a.get("type") or "text").lower()
            value = {"password": password, "text": user, "email": user}.get(kind, a.get("value") or "")
            if kind in ("hidden", "password", "text", "email"):
                self.fields.append((a["name"], value))
                self.kinds.add("password" if kind == "password" else "user" if kind != "hidden" else kind)
    def handle_endtag(self, tag):
        if tag == "form":
            self.inside = False
f = Form()
f.feed(open(page, encoding="utf-8").read())
if not f.found or not {"user", "password"} <= f.kinds:
    sys.exit(1)
print(urllib.parse.urljoin(url, f.action) if f.action else url)
for name, value in f.fields:
    print("--data-urlencode")
    print(f"{name}={value}")
PY
mapfile -t form <"$W/form.args"
code=$(http -c "$jar" -b "$jar" -o "$W/granted.html" -w '%{http_code}' "${form[@]:1}" "${form[0]}")
[[ $code == 200 ]] || fail "POST of the login form answered $code: $(head -c 300 "$W/granted.html")"

# --- wizard: folder page ----------------------------------------------------
step "wizard: waiting for the client's poll and the folder page"
wait_for "$kSignInPollSec" on_page 6 || fail "the folder page did not come after the sign-in"
# The page asks the server for the size of the account's files; give it a
# moment, as a person would look at the page before pressing Connect.
sleep 1
shot folders

step "wizard: Return on \"Connect\" (defaults: everything, into ~/Nextcloud)"
added() { in_log "Adding folder definition for"; }
for ((try = 1; ; try++)); do
  press Return || added || fail "could not press Return in the wizard"
  wait_for "$kConnectSec" added && break
  ((try < kConnectTries)) || fail "no sync folder was added after $try presses of Return"
  echo "desktop wizard: no folder added yet, pressing Return again"
done
sleep 0.5
shot connected

# --- sync ---------------------------------------------------------------------
step "sync: waiting for \"All synced\" and the account's file"
first_sync() {
  in_log '" :  "Success"' && has_content "$sync_dir/before.txt" "on the server before the wizard" &&
    in_sync "$sync_dir"
}
wait_for "$kSyncSec" first_sync || fail "no first sync (state $(socket_status "$sync_dir" || echo none), \
before.txt $([[ -f $sync_dir/before.txt ]] && echo present || echo absent), \
last state: $(grep -oE 'Sync state changed for folder .*' "$clog" | tail -n 1))"
shot all-synced

step "sync: a file uploaded to the server reaches ~/Nextcloud"
code=$(echo "uploaded with curl" |
  http -o /dev/null -w '%{http_code}' -u "$kUser:$kPassword" -T - "$BASE/remote.php/dav/files/$kUser/from-server.txt")
[[ $code == 201 ]] || fail "PUT from-server.txt answered $code"
wait_for "$kSyncSec" has_content "$sync_dir/from-server.txt" "uploaded with curl" ||
  fail "from-server.txt did not arrive in $sync_dir"

step "sync: a file written in ~/Nextcloud reaches the server"
echo "written in the sync folder" >"$sync_dir/from-desktop.txt"
wait_for "$kSyncSec" server_has from-desktop.txt "written in the sync folder" ||
  fail "from-desktop.txt did not reach the server"

step "sync: waiting for \"All synced\" again"
all_in_sync() {
  in_sync "$sync_dir" && in_sync "$sync_dir/from-desktop.txt" && in_sync "$sync_dir/from-server.txt"
}
wait_for "$kSyncSec" all_in_sync || fail "not in sync: folder $(socket_status "$sync_dir" || echo none)"
shot all-synced-again

# --- extra: the tray's search -------------------------------------------------
step "search: typing into the client's search field (shows requests only)"
tray=
for w in $(xdotool search --name '^Nextcloud$' 2>/dev/null); do
  g=$(xdotool getwindowgeometry "$w" 2>/dev/null | sed -n 's/.*Geometry: \([0-9]*\)x.*/\1/p')
  [[ -n $g ]] && ((g > 100)) && { tray=$w; break; }
done
if [[ -n $tray ]]; then
  eval "$(xdotool getwindowgeometry --shell "$tray")"
  # The search field lies across the top of the window, below the header.
  xdotool mousemove $((X + 300)) $((Y + 99)) click 1 && sleep 0.5 && xdotool type --delay 40 "from" || true
  sleep 3
  shot search
else
  echo "desktop wizard: no tray window found, search skipped"
fi

# --- what the client got refused ----------------------------------------------
sleep 0.3
grep ' req m=' "$slog" | grep -v ' ua=curl/' | grep -E ' status=[45][0-9][0-9] ' |
  sed -E 's/.* req m=([A-Z]+) path=("[^"]*"|[^ ]*) status=([0-9]+).*/\1 \3 \2/' |
  sort | uniq -c | sort -rn >"$W/client-errors.txt" || true
echo "desktop wizard: requests of the client answered 4xx/5xx (count, method, status, path):"
sed 's/^/    /' "$W/client-errors.txt"
echo "desktop wizard: took $((SECONDS - started))s"
