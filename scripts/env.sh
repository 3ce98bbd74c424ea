# Shared environment of the scripts (sourced).
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/zelk-ccache}
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
export WINEDEBUG=-all
export WINEPREFIX=${WINEPREFIX:-$HOME/.cache/zelk-wine}
jobs=$(nproc)
# Cache hits across clones: paths under the checkout are hashed relative to it.
export CCACHE_BASEDIR=$(pwd)
export CCACHE_NOHASHDIR=1
