#!/usr/bin/env bash
# Kelp and Node rendering the same table, side by side in one run, and
# both servers' cold start. Installs the Node side's own packages first.
#   bench/side_by_side.sh [KELP_BINARY] [--seconds N] [--rounds N] [--rows 10,100,1000,5000]
#                         [--connections 1,20] [--cold-starts N]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
kelp="${1:-$here/../build/kelp}"
[[ $# -gt 0 ]] && shift
[[ -x "$kelp" ]] || { echo "no Kelp binary at $kelp (build the kelp target first)" >&2; exit 1; }
(cd "$here/node" && npm ci --no-audit --no-fund --silent)
exec node "$here/node/side_by_side.mjs" "$(realpath "$kelp")" "$@"
