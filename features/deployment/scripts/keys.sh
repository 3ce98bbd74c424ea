# Prints a fresh X25519 key pair.
set -eu
xray_bin=$(command -v xray || echo /usr/local/bin/xray)
"$xray_bin" x25519
