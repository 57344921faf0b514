#!/usr/bin/env python3
"""Runs the toml-test cases of the TOML 1.0 list through a decoder.

usage: toml_test_suite.py DECODER SUITE_DIR

Every valid case must decode (exit 0) to the value of its .json file; every
invalid case must be refused with exit status 1 (a crash is a failure too).
Floats compare by value (all NaNs alike), date-times by normalised text.
"""
import concurrent.futures
import json
import math
import os
import re
import subprocess
import sys

DECODER, SUITE = sys.argv[1], sys.argv[2]
TIMEOUT_SECONDS = 20


def norm_datetime(text):
    text = text.replace("z", "Z")
    if len(text) > 10 and text[10] in " t":
        text = text[:10] + "T" + text[11:]
    def frac(m):
        digits = m.group(1).rstrip("0")
        return "." + digits if digits else ""
    return re.sub(r"\.(\d+)", frac, text)


def norm_float(text):
    if text.lstrip("+-") == "nan":
        return "nan"
    return float(text.replace("_", ""))


def is_leaf(v):
    return isinstance(v, dict) and set(v) == {"type", "value"} and isinstance(v["value"], str)


def same(expected, actual, where):
    if is_leaf(expected):
        if not is_leaf(actual):
            return f"{where}: expected a {expected['type']} value, got {actual!r}"
        if expected["type"] != actual["type"]:
            return f"{where}: type {actual['type']} instead of {expected['type']}"
        t, a, b = expected["type"], expected["value"], actual["value"]
        if t == "float":
            x, y = norm_float(a), norm_float(b)
            ok = x == y if not isinstance(x, float) or not math.isnan(x) else y == "nan"
        elif t == "integer":
            ok = int(a) == int(b)
        elif t.startswith("date") or t.startswith("time"):
            ok = norm_datetime(a) == norm_datetime(b)
        else:
            ok = a == b
        return None if ok else f"{where}: {b!r} instead of {a!r}"
    if isinstance(expected, dict):
        if not isinstance(actual, dict) or is_leaf(actual):
            return f"{where}: expected a table"
        if set(expected) != set(actual):
            return f"{where}: keys {sorted(actual)} instead of {sorted(expected)}"
        for k in expected:
            err = same(expected[k], actual[k], f"{where}.{k}")
            if err:
                return err
        return None
    if isinstance(expected, list):
        if not isinstance(actual, list) or len(actual) != len(expected):
            return f"{where}: expected an array of {len(expected)}"
        for i, (e, a) in enumerate(zip(expected, actual)):
            err = same(e, a, f"{where}[{i}]")
            if err:
                return err
        return None
    return f"{where}: unexpected {expected!r}"


def run(case):
    path = os.path.join(SUITE, case)
    with open(path, "rb") as f:
        data = f.read()
    try:
        proc = subprocess.run([DECODER], input=data, capture_output=True,
                              timeout=TIMEOUT_SECONDS)
    except subprocess.TimeoutExpired:
        return f"{case}: timed out"
    if case.startswith("invalid/"):
        if proc.returncode != 1:
            return f"{case}: accepted or crashed (status {proc.returncode})"
        return None
    if proc.returncode != 0:
        return f"{case}: refused: {proc.stderr.decode(errors='replace').strip()}"
    with open(path[:-5] + ".json", encoding="utf-8") as f:
        expected = json.load(f)
    try:
        actual = json.loads(proc.stdout)
    except ValueError as e:
        return f"{case}: decoder printed no JSON ({e})"
    err = same(expected, actual, "")
    return f"{case}: {err}" if err else None


def main():
    with open(os.path.join(SUITE, "files-toml-1.0.0"), encoding="utf-8") as f:
        cases = [line.strip() for line in f if line.strip().endswith(".toml")]
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        failures = [r for r in pool.map(run, cases) if r]
    for failure in failures:
        print(failure)
    print(f"{len(cases) - len(failures)} of {len(cases)} cases passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
