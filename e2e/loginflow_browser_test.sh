#!/usr/bin/env bash
# A client's sign-in as a person does it: the client (curl) starts a flow, a
# real browser (Chromium through playwright-core) opens the login link, fails
# once with a wrong password and then connects the account, which the page
# names by the client's User-Agent; the client polls
# for the app password and uses it on WebDAV. Screenshots of the page in a
# light and a dark colour scheme are kept in e2e/artifacts/loginflow/.
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

need_browser

start_server "$bin"
FERNHOLD_PASSWORD=alice-secret "$bin" -config "$CFG" user add alice 2>/dev/null
artifacts=$here/artifacts/loginflow
rm -rf "$artifacts"

json() { python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(eval(sys.argv[2], {}, {"d": d}))' "$@"; }

code=$(curl -s -o "$TMP/start.json" -w '%{http_code}' -X POST -A 'e2e-client/1.0' "$BASE/index.php/login/v2")
[[ $code == 200 ]] || fail "start gave $code"
token=$(json "$TMP/start.json" 'd["poll"]["token"]')
endpoint=$(json "$TMP/start.json" 'd["poll"]["endpoint"]')
login=$(json "$TMP/start.json" 'd["login"]')
[[ $endpoint == "$BASE/index.php/login/v2/poll" ]] || fail "poll endpoint $endpoint"
[[ $login == "$BASE/index.php/login/v2/flow/"* ]] || fail "login link $login"

code=$(curl -s -o /dev/null -w '%{http_code}' -d "token=$token" "$endpoint")
[[ $code == 404 ]] || fail "poll before the login gave $code"

node "$here/browser/loginflow.mjs" "$login" alice alice-secret "$artifacts" e2e-client/1.0 ||
  fail "browser checks failed"

code=$(curl -s -o "$TMP/poll.json" -w '%{http_code}' -d "token=$token" "$endpoint")
[[ $code == 200 ]] || fail "poll after the login gave $code"
[[ $(json "$TMP/poll.json" 'd["server"]') == "$BASE" ]] || fail "server in $(cat "$TMP/poll.json")"
[[ $(json "$TMP/poll.json" 'd["loginName"]') == alice ]] || fail "loginName in $(cat "$TMP/poll.json")"
app=$(json "$TMP/poll.json" 'd["appPassword"]')
[[ ${#app} == 43 ]] || fail "app password '$app'"
code=$(curl -s -o /dev/null -w '%{http_code}' -d "token=$token" "$endpoint")
[[ $code == 404 ]] || fail "second poll gave $code"

# The client works with the app password.
dav=$BASE/remote.php/dav/files/alice
code=$(curl -s -o /dev/null -w '%{http_code}' -u "alice:$app" -X PROPFIND -H 'Depth: 0' "$dav/")
[[ $code == 207 ]] || fail "PROPFIND with the app password gave $code"
echo "from the app" >"$TMP/note.txt"
code=$(curl -s -o /dev/null -w '%{http_code}' -u "alice:$app" -T "$TMP/note.txt" "$dav/note.txt")
[[ $code == 201 ]] || fail "PUT with the app password gave $code"
[[ $(curl -s -u "alice:$app" "$dav/note.txt") == "from the app" ]] || fail "GET with the app password"
# The app password is labelled with the User-Agent of the client that
# started the flow, the name the page showed; not with the browser's.
label=$(sqlite3 "$TMP/fernhold.db" "SELECT label FROM app_passwords WHERE user='alice'")
[[ $label == e2e-client/1.0 ]] || fail "app password label '$label'"

for shot in form-light form-dark wrong-password-light wrong-password-dark connected-light \
  used-light; do
  [[ -s $artifacts/$shot.png ]] || fail "no screenshot $shot.png"
done
# Nothing of the tokens or the app password in the access log.
! grep -q -e "$token" -e "${login##*/}" -e "$app" "$TMP/server.log" || fail "a secret in the log"
echo "loginflow browser: ok (screenshots in e2e/artifacts/loginflow)"
