# Downloads the Xray installer from the configured address and runs it only
# when its SHA-256 is the configured one. The command lines in front of this
# text set ZELK_INSTALLER_URL and ZELK_INSTALLER_SHA256.
set -eu
installer=$(mktemp)
trap 'rm -f "$installer"' EXIT
trap 'exit 1' HUP INT TERM
curl -fsSL --connect-timeout 20 --max-time 180 --retry 2 -o "$installer" --url "$ZELK_INSTALLER_URL"
if ! printf '%s  %s\n' "$ZELK_INSTALLER_SHA256" "$installer" | sha256sum -c - >/dev/null 2>&1; then
  echo "Xray installer checksum mismatch"
  exit 21
fi
bash "$installer" install
xray_bin=$(command -v xray || echo /usr/local/bin/xray)
"$xray_bin" version
