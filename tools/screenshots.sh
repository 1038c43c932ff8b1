#!/bin/sh
# Grabs the window after a real read against the local service (tests/test_ui_e2e.cpp) to PNG
# files for a person to look at: the table tab and the queue tab right after the read, and both
# again after a few corrections. Usage:
#   tools/screenshots.sh [output folder]   (default /tmp/tavilo-read-screens)
set -eu
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${TAVILO_BUILD_DIR:-$source_dir/build}
out=${1:-/tmp/tavilo-read-screens}
cmake -S "$source_dir" -B "$build_dir" -G Ninja >/dev/null
cmake --build "$build_dir" --target test_ui_e2e
mkdir -p "$out"
out=$(cd "$out" && pwd)
QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen} TAVILO_SCREENSHOT_DIR="$out" \
    "$build_dir/tests/test_ui_e2e"
ls -l "$out"/*.png
