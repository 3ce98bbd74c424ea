# Prints the installed Xray's version line.
set -eu
xray_bin=$(command -v xray || echo /usr/local/bin/xray)
"$xray_bin" version
