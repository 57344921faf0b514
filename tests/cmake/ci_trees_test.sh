#!/usr/bin/env bash
# The configure commands of the trees: under CI=true every tree treats
# warnings as errors; the sanitizer tree, where `make test` runs every test,
# builds the application for the shell and page tests; the main tree leaves
# the unit tests to it. `make test` builds what `make build` builds and runs
# the demo road on it. Nothing is run: `make -n` prints the commands.
#   ci_trees_test.sh SOURCE_DIR
set -uo pipefail
source_dir="${1:?usage: ci_trees_test.sh SOURCE_DIR}"
commands="$(make -n -s --no-print-directory -C "$source_dir" CI=true build-main-tree configure-asan-tree)" || exit 1
# A command continued over several lines is read as one.
commands="$(sed -e ':a' -e '/\\$/N; s/\\\n//; ta' <<<"$commands")"
status=0
# tree | what its configure command must carry
while IFS='|' read -r tree wanted; do
  line="$(grep -- "-B $tree " <<<"$commands" | grep -- '^cmake -S')"
  if [ -z "$line" ]; then
    echo "no configure command for $tree"; status=1
  elif ! grep -q -- "$wanted" <<<"$line"; then
    echo "$tree is configured without $wanted: $line"; status=1
  fi
done <<'CASES'
build/main|-DKOVRA_WERROR=ON
build/asan|-DKOVRA_WERROR=ON
build/asan|-DKOVRA_BUILD_APP=ON
build/main|-DKOVRA_UNIT_TESTS=OFF
CASES

# What `make test` itself runs (its phases, printed by `make -n`, which
# runs the phase script with every command only printed): the main tree's
# application, as `make build` builds it, and the demo road on that build.
run="$(make -n -s --no-print-directory -C "$source_dir" CI=true test 2>&1)" || {
  echo "$run"; exit 1; }
run="$(sed -e ':a' -e '/\\$/N; s/\\\n//; ta' <<<"$run")"
users="$(make -n -s --no-print-directory -C "$source_dir" build-main-tree |
  grep -- '^cmake --build')"
if [ -z "$users" ] || ! grep -qxF -- "$users" <<<"$run"; then
  echo "make test does not build what make build builds ($users):"; echo "$run"; status=1
fi
# phase | a command it must run
while IFS='|' read -r phase wanted; do
  if ! grep -qE -- "$wanted" <<<"$run"; then
    echo "make test has no $phase ($wanted):"; echo "$run"; status=1
  fi
done <<'CASES'
main tree build|^cmake --build build/main .*--target .*kovra-desktop-probe
demo road on the main tree|^ctest --test-dir build/main .*demo_in_webkit
CASES
[ "$status" -ne 0 ] || echo "checked"
exit $status
