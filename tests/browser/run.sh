#!/bin/sh
# Runs the browser tests against the built server in a private network namespace, so the fixed
# ports 9000 and 9080 are free. SENSORGATE_BINARY (default build/sensorgate) and CHROMIUM may
# point elsewhere; extra arguments go to node --test (e.g. --test-name-pattern=login).
set -e
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
if [ ! -d node_modules/playwright-core ]; then
  npm ci --no-audit --no-fund
fi
# The test files take turns on the ports anyway; one at a time keeps their output readable.
exec "$here/../support/netns-run" node --test --test-concurrency=1 "$@"
