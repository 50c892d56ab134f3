#!/usr/bin/env bash
# `./dev run` as a newcomer meets it on a machine without a display: it must build the demo
# profile, publish the demo engine, update to it, show its page and save a screenshot.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT

output=$(env -u DISPLAY -u XDG_DATA_HOME -u XDG_STATE_HOME HOME="$home" "$root/dev" run 2>&1) || {
  echo "$output" | tail -40
  echo "FAIL: ./dev run exited with an error"
  exit 1
}
shot=$(echo "$output" | sed -n 's/^dev: the engine page v.* is showing; screenshot: //p')
[ -n "$shot" ] && [ -s "$shot" ] || { echo "$output" | tail -40; echo "FAIL: no screenshot"; exit 1; }
data="$home/.local/share/dev.morvane.desktop"
grep -q "page rendered" "$data/logs/server.log" || { echo "FAIL: the engine page did not render"; exit 1; }
grep -q "OTA bundle installed: v1.0.0+demo." "$home/.local/state/dev.morvane.desktop/Morvane.log" \
  || { echo "FAIL: the demo engine was not installed over the air"; exit 1; }
echo "dev run: engine page shown, screenshot $shot"
