# Replaces Xray's configuration with the document on standard input. The
# command line in front of this text sets ZELK_EXPECTED_SHA256 (the digest the
# program last read, or "missing") and, for a rename, ZELK_METADATA_ONLY=1.
set -eu
umask 077
dir=/usr/local/etc/xray
config="$dir/config.json"
mkdir -p "$dir"
exec 9>>"$dir/.zelk.lock"
flock -w 30 -x 9

expected="${ZELK_EXPECTED_SHA256:-}"
if [ -n "$expected" ]; then
  if [ -e "$config" ]; then
    actual=$(sha256sum "$config" | cut -d ' ' -f 1)
  else
    actual=missing
  fi
  if [ "$actual" != "$expected" ]; then
    echo "Server configuration changed; test the connection and retry"
    exit 33
  fi
fi

new=$(mktemp "$dir/.zelk-XXXXXX")
previous=$(mktemp "$dir/.zelk-backup-XXXXXX")
trap 'rm -f "$new" "$previous"' EXIT
trap 'exit 1' HUP INT TERM
cat >"$new"

xray_bin=$(command -v xray || echo /usr/local/bin/xray)
status=0
output=$("$xray_bin" run -test -format json -config "$new" 2>&1) || status=$?
if [ "$status" -ne 0 ]; then
  printf '%s\n' "$output"
  exit "$status"
fi

had_previous=0
if [ -e "$config" ]; then
  had_previous=1
  cp -p "$config" "$previous"
  if [ ! -e "$config.tarno-backup" ]; then
    cp -p "$config" "$config.tarno-backup"
  fi
fi

user=$(systemctl show -p User --value xray 2>/dev/null || true)
[ -n "$user" ] || user=root
group=$(systemctl show -p Group --value xray 2>/dev/null || true)
[ -n "$group" ] || group=$(id -gn -- "$user")
chown -- "$user:$group" "$new"
chmod 600 "$new"
mv -f "$new" "$config"

if [ "${ZELK_METADATA_ONLY:-}" = 1 ]; then
  echo metadata-updated
  exit 0
fi

if systemctl enable --quiet xray && systemctl restart xray; then
  sleep 2
  if systemctl is-active --quiet xray; then
    echo active
    exit 0
  fi
fi
if [ "$had_previous" = 1 ]; then
  cp -p "$previous" "$config"
  systemctl restart xray || true
else
  rm -f "$config"
fi
echo "Xray failed to start; previous configuration restored"
exit 30
