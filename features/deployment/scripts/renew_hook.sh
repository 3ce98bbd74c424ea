#!/bin/bash
# Publishes a renewed ACME certificate and rolls it back when Xray does not
# come up with it.
set -euo pipefail
umask 077
root=/usr/local/etc/xray/zelk-tls
lineage=/usr/local/etc/zelk-acme/config/live/zelk
[ "$(cat "$root/mode" 2>/dev/null || true)" = acme ] || exit 0
openssl x509 -in "$lineage/fullchain.pem" -noout -checkend 0 >/dev/null
if cmp -s "$lineage/fullchain.pem" "$root/current/cert.pem" && cmp -s "$lineage/privkey.pem" "$root/current/key.pem"; then
  exit 0
fi
user=$(systemctl show -p User --value xray 2>/dev/null || true)
group=$(systemctl show -p Group --value xray 2>/dev/null || true)
[ -n "$user" ] || user=root
[ -n "$group" ] || group=$(id -gn -- "$user" 2>/dev/null || id -gn root)
generation=$(mktemp -d "$root/certificate-XXXXXX")
chown "root:$group" "$generation"
chmod 750 "$generation"
install -o root -g "$group" -m 640 "$lineage/fullchain.pem" "$generation/cert.pem"
install -o root -g "$group" -m 640 "$lineage/privkey.pem" "$generation/key.pem"
openssl x509 -in "$generation/cert.pem" -noout -pubkey | openssl pkey -pubin -outform DER -out "$generation/cert.pub"
openssl pkey -in "$generation/key.pem" -pubout -outform DER -out "$generation/key.pub"
cmp -s "$generation/cert.pub" "$generation/key.pub"
rm -f "$generation/cert.pub" "$generation/key.pub"
previous=$(readlink "$root/current")
ln -s "$generation" "$root/.current-new"
mv -T "$root/.current-new" "$root/current"
xray_bin=$(command -v xray || echo /usr/local/bin/xray)
if "$xray_bin" run -test -format json -config /usr/local/etc/xray/config.json >/dev/null 2>&1 && systemctl restart xray; then
  sleep 2
  if systemctl is-active --quiet xray; then
    exit 0
  fi
fi
ln -s "$previous" "$root/.current-old"
mv -T "$root/.current-old" "$root/current"
systemctl restart xray || true
echo "Certificate renewal deployment failed; previous certificate restored" >&2
exit 32
