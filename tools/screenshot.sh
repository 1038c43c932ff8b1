#!/bin/sh
# Grabs the window to PNG files for a person to look at: the fresh frame, the table tab and the
# queue tab of a small sheet built from hand-made answers (no network). Usage:
#   tools/screenshot.sh [output folder]   (default /tmp/tavilo-screens)
set -eu
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${TAVILO_BUILD_DIR:-$source_dir/build}
out=${1:-/tmp/tavilo-screens}
cmake -S "$source_dir" -B "$build_dir" -G Ninja >/dev/null
cmake --build "$build_dir" --target test_ui_review
mkdir -p "$out"
QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen} TAVILO_SCREENSHOT_DIR="$out" \
    "$build_dir/tests/test_ui_review" --gtest_filter=Desk.Screenshots
ls -l "$out"/*.png
