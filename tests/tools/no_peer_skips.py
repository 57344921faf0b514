#!/usr/bin/env python3
"""Fails when a test skips itself because a peer it needs is missing.

Under ctest a skipped GoogleTest case passes, so a partial install would turn
such a test off without anyone seeing it. A test whose peer (an npm tool, a
Debian package that scripts/setup.sh installs) is missing fails instead,
naming the peer. Skips for conditions that are not peers (no display, not
root, a service a wrapper provides) stay allowed: their messages do not
point at the set-up.
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1])
skip = re.compile(r'GTEST_SKIP\(\)\s*<<\s*"([^"]*)"')
peer_words = re.compile(r"setup\.sh|not installed|is missing|npm|peers")
found = []
for path in sorted(root.rglob("*.cpp")) + sorted(root.rglob("*.h")):
    if "node_modules" in path.parts:
        continue
    for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
        m = skip.search(line)
        if m and peer_words.search(m.group(1)):
            found.append(f"{path.relative_to(root)}:{number}: {m.group(1)}")
if found:
    print("tests that skip for a missing peer (make them fail, naming the peer):")
    print("\n".join(found))
    sys.exit(1)
