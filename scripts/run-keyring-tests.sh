#!/usr/bin/env bash
# Runs the tests labelled "keyring" against a real Secret Service: a private
# session bus with a throwaway GNOME Keyring, unlocked with a fixed password,
# whose files live in a temporary folder. No keyring of the user is touched.
#   scripts/run-keyring-tests.sh BUILD_DIR [extra ctest arguments]
set -euo pipefail

build="${1:?usage: run-keyring-tests.sh BUILD_DIR}"
shift
for tool in dbus-run-session gnome-keyring-daemon secret-tool; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "run-keyring-tests: $tool is missing (run scripts/setup.sh)" >&2
    exit 1
  fi
done

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
mkdir -m 700 "$scratch/runtime" "$scratch/data"
export XDG_RUNTIME_DIR="$scratch/runtime" XDG_DATA_HOME="$scratch/data"
export KOVRA_TEST_KEYRING=1
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL

# The daemon started here creates and unlocks the "login" keyring, which
# becomes the default collection; the bus ends it when the session ends.
timeout 900 dbus-run-session -- sh -c '
  echo -n test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  build="$1"; shift
  exec ctest --test-dir "$build" -L keyring --output-on-failure "$@"
' run-keyring-tests "$build" "$@" 2> >(grep -v "Failed to set fd limit" >&2)
