#!/usr/bin/env bash
# The main job: set up, build (Release), render the default image to PNG.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build-release" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
bin="$root/build-release/bin"
if [ -x "$bin/sprindaval" ]; then
  exec "$bin/sprindaval" render "$@"
fi
readelf -p .plugin_version "$bin/Sprindaval.so"
