#!/usr/bin/env bash
# The command line of the built binary: usage text, exit statuses, error lines
# on standard error, and the folders and database of the start-up.
set -euo pipefail
bin=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

usage='usage: fernhold [-config file.json] <command>

  serve                          run the server (default)
  user add <name> [password]     create an admin user (password from FERNHOLD_PASSWORD, argument or stdin)
  user passwd <name> [password]  change a password
  user list                      list users'

# -h prints the usage on standard error only and exits 0.
out=$("$bin" -h 2>"$tmp/err") || fail "-h exited $?"
[[ -z $out ]] || fail "-h wrote to standard output"
[[ $(cat "$tmp/err") == "$usage" ]] || fail "-h usage differs: $(cat "$tmp/err")"

# An undefined option exits 2 after naming it.
set +e
"$bin" -nope 2>"$tmp/err"; rc=$?
set -e
[[ $rc == 2 ]] || fail "-nope exited $rc"
[[ $(head -n1 "$tmp/err") == "flag provided but not defined: -nope" ]] || fail "-nope: $(cat "$tmp/err")"

cat >"$tmp/config.json" <<JSON
{"db_path": "$tmp/var/db/f.db", "data_dir": "$tmp/var/data", "cache_dir": "$tmp/var/cache"}
JSON

# An unknown command prints the usage, then the error line, and exits 1.
set +e
"$bin" -config "$tmp/config.json" frobnicate 2>"$tmp/err"; rc=$?
set -e
[[ $rc == 1 ]] || fail "unknown command exited $rc"
[[ $(tail -n1 "$tmp/err") == "error: unknown command frobnicate" ]] || fail "unknown command: $(cat "$tmp/err")"
[[ $(head -n6 "$tmp/err") == "$usage" ]] || fail "unknown command: usage missing"
[[ -d $tmp/var/data && -d $tmp/var/cache ]] || fail "folders not made"
[[ $(head -c 15 "$tmp/var/db/f.db") == "SQLite format 3" ]] || fail "database not made"
tables=$(sqlite3 "$tmp/var/db/f.db" "SELECT count(*) FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%'")
[[ $tables == 16 ]] || fail "schema has $tables objects"

# An invalid configuration exits 1 before any folder is made.
echo '{"listen": ' >"$tmp/bad.json"
set +e
"$bin" -config="$tmp/bad.json" -- serve 2>"$tmp/err"; rc=$?
set -e
[[ $rc == 1 ]] || fail "bad config exited $rc"
grep -q "^error: $tmp/bad.json: " "$tmp/err" || fail "bad config: $(cat "$tmp/err")"
# user add with the password from the environment makes the account and its
# three folders; user list shows it; passwd needs an existing account.
FERNHOLD_PASSWORD=correct-horse "$bin" -config "$tmp/config.json" user add alice </dev/null 2>"$tmp/err" ||
  fail "user add: $(cat "$tmp/err")"
for sub in files tmp trash; do [[ -d $tmp/var/data/alice/$sub ]] || fail "no $sub folder"; done
[[ $("$bin" -config "$tmp/config.json" user list) == "alice                admin" ]] || fail "user list"
echo "new-password-1" | "$bin" -config "$tmp/config.json" user passwd alice 2>"$tmp/err" ||
  fail "user passwd: $(cat "$tmp/err")"
# A password piped in gets no prompt.
[[ ! -s $tmp/err ]] || fail "passwd prompt on a pipe: $(cat "$tmp/err")"
set +e
FERNHOLD_PASSWORD=other-horse "$bin" -config "$tmp/config.json" user add alice 2>"$tmp/err"; rc=$?
set -e
[[ $rc == 1 && $(cat "$tmp/err") == "error: user alice already exists" ]] ||
  fail "user add of an existing name exited $rc: $(cat "$tmp/err")"
set +e
"$bin" -config "$tmp/config.json" user add ../evil long-enough-pw 2>"$tmp/err"; rc=$?
set -e
[[ $rc == 1 && ! -e $tmp/var/evil ]] || fail "user add ../evil exited $rc"
echo "cli: ok"
