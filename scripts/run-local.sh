#!/usr/bin/env bash
# Runs the built server from the source tree with everything below ./var:
# the configuration, the database, the users' data and the preview cache.
# The first run creates an administrator "admin" (password from
# FERNHOLD_PASSWORD, or generated) and prints the password once. The server
# runs in the foreground until Ctrl-C: clients on 127.0.0.1:8085, the admin
# console and the web interface on 127.0.0.1:8086.
set -euo pipefail
cd "$(dirname "$0")/.."

bin=build/fernhold
var=$PWD/var
cfg=$var/config.json
mkdir -p "$var"
if [[ ! -f $cfg ]]; then
  cat >"$cfg" <<JSON
{
  "listen": "127.0.0.1:8085",
  "admin_listen": "127.0.0.1:8086",
  "db_path": "$var/fernhold.db",
  "data_dir": "$var/data",
  "cache_dir": "$var/cache"
}
JSON
  echo "run-local: wrote $cfg"
fi

# The addresses to connect to, from the configuration (it may have been edited).
setting() { sed -n "s/.*\"$1\": *\"\([^\"]*\)\".*/\1/p" "$cfg" | head -n 1; }
listen=$(setting listen)
admin=$(setting admin_listen)
listen=${listen:-127.0.0.1:8085}

user=admin
pass=
if [[ -z $("$bin" -config "$cfg" user list) ]]; then
  if [[ -n ${FERNHOLD_PASSWORD:-} ]]; then
    "$bin" -config "$cfg" user add admin
    pass="(from FERNHOLD_PASSWORD)"
  else
    pass=$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')
    FERNHOLD_PASSWORD=$pass "$bin" -config "$cfg" user add admin
  fi
  echo "run-local: created the administrator account (the password is shown only now)"
else
  user=$("$bin" -config "$cfg" user list | head -n 1)
fi
echo "    user:     $user"
[[ -n $pass ]] && echo "    password: $pass"
echo "    WebDAV:   http://$listen/remote.php/dav/files/$user/"
echo "    apps:     http://$listen (server address for the desktop and mobile apps)"
echo "    console:  http://${admin:-$listen/admin}"
echo "    manage:   $bin -config $cfg user ..."

exec "$bin" -config "$cfg" serve
