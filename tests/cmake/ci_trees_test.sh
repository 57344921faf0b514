#!/usr/bin/env bash
# The configure commands of the trees: under CI=true every tree treats
# warnings as errors; the sanitizer tree, where `make test` runs every test,
# builds the application for the shell and page tests; the main tree leaves
# the unit tests to it. Nothing is run: `make -n` prints the commands.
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
[ "$status" -ne 0 ] || echo "checked"
exit $status
