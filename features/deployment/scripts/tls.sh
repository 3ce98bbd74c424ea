#!/bin/bash
# Obtains and publishes the certificate of the TLS listeners.
# Arguments: mode, name, e-mail, certificate path, key path, expected pin,
# ACME directory. Refusals go to standard error with exit status 31.
set -euo pipefail
export LC_ALL=C
umask 077

mode="$1"
name="$2"
email="$3"
cert_path="$4"
key_path="$5"
expected_pin="$6"
acme_directory="$7"

root=/usr/local/etc/xray/zelk-tls
acme_root=/usr/local/etc/zelk-acme
lineage="$acme_root/config/live/zelk"

refuse() {
  printf '%s\n' "$1" >&2
  exit 31
}

mkdir -p "$root"
chmod 755 "$root"
work=$(mktemp -d "$root/.work-XXXXXX")
trap 'rm -rf -- "$work"' EXIT

fingerprint() {
  openssl x509 -in "$1" -noout -fingerprint -sha256 | sed 's/^.*=//; s/://g' | tr 'A-F' 'a-f'
}

is_ip() {
  [[ "$1" == *:* || "$1" =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]]
}

validate() {
  local cert="$1" key="$2"
  openssl x509 -in "$cert" -noout -checkend 0 >/dev/null 2>&1 || refuse "TLS certificate expired or invalid"
  if is_ip "$name"; then
    openssl x509 -in "$cert" -noout -checkip "$name" 2>/dev/null | grep -q 'does match' ||
      refuse "Certificate does not cover the server IP"
  else
    openssl x509 -in "$cert" -noout -checkhost "$name" 2>/dev/null | grep -q 'does match' ||
      refuse "Certificate does not cover the TLS hostname"
  fi
  openssl x509 -in "$cert" -noout -pubkey 2>/dev/null | openssl pkey -pubin -outform DER -out "$work/cert.pub" 2>/dev/null ||
    refuse "TLS certificate and key do not match"
  openssl pkey -in "$key" -passin pass: -pubout -outform DER -out "$work/key.pub" 2>/dev/null ||
    refuse "TLS certificate and key do not match"
  cmp -s "$work/cert.pub" "$work/key.pub" || refuse "TLS certificate and key do not match"
  rm -f "$work/cert.pub" "$work/key.pub"
}

xray_group() {
  local user group
  user=$(systemctl show -p User --value xray 2>/dev/null || true)
  group=$(systemctl show -p Group --value xray 2>/dev/null || true)
  [ -n "$user" ] || user=root
  [ -n "$group" ] || group=$(id -gn -- "$user" 2>/dev/null || id -gn root)
  printf '%s\n' "$group"
}

case "$mode" in
  selfsigned)
    id=$(printf '%s' "$name" | sha256sum | cut -d ' ' -f 1)
    dir="$root/selfsigned-$id"
    if [ ! -f "$dir/cert.pem" ] || [ ! -f "$dir/key.pem" ]; then
      [ -z "$expected_pin" ] ||
        refuse "Saved self-signed certificate is missing; restore it from the server backup to keep existing links valid"
      [ ! -e "$dir" ] || refuse "Incomplete self-signed certificate directory; restore or remove it before retrying"
      if is_ip "$name"; then san="IP:$name"; else san="DNS:$name"; fi
      mkdir "$work/new"
      openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -sha256 -days 3650 -nodes \
        -subj /CN=Zelk -addext "subjectAltName=$san" \
        -keyout "$work/new/key.pem" -out "$work/new/cert.pem" >/dev/null 2>&1
      mv "$work/new" "$dir"
    fi
    cert="$dir/cert.pem"
    key="$dir/key.pem"
    validate "$cert" "$key"
    if [ -n "$expected_pin" ] && [ "$(fingerprint "$cert")" != "$expected_pin" ]; then
      refuse "Self-signed certificate fingerprint changed; restore the original certificate"
    fi
    ;;
  acme)
    [[ "$acme_directory" == https://* ]] || refuse "ACME directory is not configured"
    if ! command -v certbot >/dev/null 2>&1; then
      if command -v apt-get >/dev/null 2>&1; then
        DEBIAN_FRONTEND=noninteractive apt-get update >/dev/null
        DEBIAN_FRONTEND=noninteractive apt-get install -y certbot >/dev/null
      elif command -v dnf >/dev/null 2>&1; then
        dnf install -y certbot >/dev/null
      elif command -v yum >/dev/null 2>&1; then
        yum install -y certbot >/dev/null
      else
        refuse "Install certbot on this server before using ACME"
      fi
    fi
    mkdir -p "$acme_root"
    chmod 700 "$acme_root"
    if command -v firewall-cmd >/dev/null 2>&1 && firewall-cmd --state >/dev/null 2>&1; then
      firewall-cmd --permanent --add-port=80/tcp >/dev/null
      firewall-cmd --add-port=80/tcp >/dev/null
    elif command -v ufw >/dev/null 2>&1; then
      ufw allow 80/tcp >/dev/null
    fi
    certbot certonly --non-interactive --agree-tos "--email=$email" "--server=$acme_directory" \
      "--config-dir=$acme_root/config" "--work-dir=$acme_root/work" "--logs-dir=$acme_root/logs" \
      --standalone --preferred-challenges http --cert-name zelk "--domains=$name" --keep-until-expiring >/dev/null 2>&1 ||
      refuse "ACME failed: point the domain DNS to this server and allow inbound TCP 80; port 80 must be free for issuance and renewal"
    cert="$lineage/fullchain.pem"
    key="$lineage/privkey.pem"
    validate "$cert" "$key"
    ;;
  existing)
    cert="$cert_path"
    key="$key_path"
    validate "$cert" "$key"
    ;;
  upload)
    IFS= read -r cert_line || refuse "Missing uploaded TLS certificate"
    IFS= read -r key_line || refuse "Missing uploaded TLS private key"
    printf '%s' "$cert_line" | base64 -d >"$work/upload-cert.pem" 2>/dev/null || refuse "Invalid certificate upload"
    printf '%s' "$key_line" | base64 -d >"$work/upload-key.pem" 2>/dev/null || refuse "Invalid private key upload"
    cert="$work/upload-cert.pem"
    key="$work/upload-key.pem"
    validate "$cert" "$key"
    mode=existing
    ;;
  *)
    refuse "Unknown TLS certificate mode"
    ;;
esac

group=$(xray_group)
generation=$(mktemp -d "$root/certificate-XXXXXX")
chown "root:$group" "$generation"
chmod 750 "$generation"
install -o root -g "$group" -m 640 "$cert" "$generation/cert.pem"
install -o root -g "$group" -m 640 "$key" "$generation/key.pem"
ln -s "$generation" "$work/current"
mv -T "$work/current" "$root/current"
printf '%s\n' "$mode" >"$root/mode"

if [ "$mode" = acme ]; then
  install -m 700 /dev/stdin "$acme_root/deploy.sh" <<'HOOK'
@HOOK@
HOOK
  cat >/etc/systemd/system/zelk-acme-renew.service <<UNIT
[Unit]
Description=Zelk TLS certificate renewal
After=network-online.target
Wants=network-online.target

[Service]
Type=oneshot
ExecStart=/usr/bin/env certbot renew --non-interactive --config-dir=$acme_root/config --work-dir=$acme_root/work --logs-dir=$acme_root/logs
ExecStart=$acme_root/deploy.sh
UNIT
  cat >/etc/systemd/system/zelk-acme-renew.timer <<'UNIT'
[Unit]
Description=Check Zelk TLS certificate renewal twice daily

[Timer]
OnCalendar=*-*-* 00,12:00:00
RandomizedDelaySec=3600
Persistent=true

[Install]
WantedBy=timers.target
UNIT
  systemctl daemon-reload
  systemctl enable --now zelk-acme-renew.timer >/dev/null 2>&1
elif [ -e /etc/systemd/system/zelk-acme-renew.timer ]; then
  systemctl disable --now zelk-acme-renew.timer >/dev/null 2>&1 || true
fi

printf 'ZELK_TLS_SHA256=%s\n' "$(fingerprint "$root/current/cert.pem")"
