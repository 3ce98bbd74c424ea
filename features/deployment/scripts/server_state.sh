# Tells the client what this server runs: whether Xray is up, its settings
# file (digest and base64) and the certificate it serves. The client reads the
# lines between the two ZELK_REMOTE markers, one value per line.
set -eu
dir=/usr/local/etc/xray
config="$dir/config.json"
tls="$dir/zelk-tls"
if [ ! -e "$config" ]; then
  printf 'ZELK_REMOTE_V1\nmissing\n'
  exit 0
fi
exec 9>>"$dir/.zelk.lock"
flock -w 30 -s 9

size=$(wc -c <"$config")
if [ "$size" -gt 2097152 ]; then
  echo "Deployment configuration is too large"
  exit 32
fi

if systemctl is-active --quiet xray; then
  state=active
else
  state=inactive
fi
xray_bin=$(command -v xray || echo /usr/local/bin/xray)
if ! "$xray_bin" run -test -format json -config "$config" >/dev/null 2>&1; then
  state=invalid
fi
digest=$(sha256sum "$config" | cut -d ' ' -f 1)
encoded=$(base64 "$config" | tr -d '\n')
printf 'ZELK_REMOTE_V1\n%s\n%s\n%s\n' "$state" "$digest" "$encoded"

mode=
if [ -f "$tls/mode" ]; then
  mode=$(cat "$tls/mode")
fi
case "$mode" in
  selfsigned | acme | existing) printf '%s\n' "$mode" ;;
  *) printf '\n' ;;
esac

if [ -f "$tls/current/cert.pem" ]; then
  fingerprint=$(openssl x509 -in "$tls/current/cert.pem" -noout -fingerprint -sha256 | sed 's/^.*=//; s/://g' | tr 'A-F' 'a-f')
  names=$(openssl x509 -in "$tls/current/cert.pem" -noout -ext subjectAltName 2>/dev/null | sed 1d || true)
  name=$(printf '%s\n' "$names" | tr ',' '\n' | sed -n -e 's/^ *DNS://p' -e 's/^ *IP Address://p' | head -n 1)
  printf '%s\n' "$fingerprint"
  if [ -n "$name" ]; then
    printf '%s' "$name" | base64 | tr -d '\n'
  fi
  printf '\n'
else
  printf '\n\n'
fi
echo ZELK_REMOTE_END
