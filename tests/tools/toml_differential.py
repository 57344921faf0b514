#!/usr/bin/env python3
"""Random edits of TOML files, checked by Python's own TOML reader.

usage: toml_differential.py EDITOR SEED SESSIONS FILE...

The editor applies seeded random edits and reports the operations it made and
the printed result. This script applies the same operations to the value
tomllib reads from the original file and requires tomllib to read exactly
that value from the result.
"""
import copy
import datetime
import json
import math
import subprocess
import sys
import tomllib

EDITOR, SEED, SESSIONS, FILES = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]


def load(text):
    return tomllib.loads(text.removeprefix("\ufeff"))


def decode(tagged):
    if isinstance(tagged, list):
        return [decode(v) for v in tagged]
    if isinstance(tagged, dict) and set(tagged) == {"type", "value"} and \
            isinstance(tagged["value"], str):
        t, v = tagged["type"], tagged["value"]
        if t == "string":
            return v
        if t == "integer":
            return int(v)
        if t == "float":
            return float(v)
        if t == "bool":
            return v == "true"
        return tomllib.loads("v = " + v)["v"]
    return {k: decode(v) for k, v in tagged.items()}


def walk(model, path):
    for step in path:
        model = model[step]
    return model


def apply(model, op):
    kind = op["op"]
    if kind == "nothing":
        return
    if kind == "broken":
        raise ValueError("a member printed on its own does not read back: " + op["message"])
    table = walk(model, op["path"])
    key = op["key"]
    if kind == "set":
        table[key] = decode(op["value"])
    elif kind == "remove":
        del table[key]
    elif kind == "copy":
        table[key] = copy.deepcopy(walk(model, op["from"]))
    elif kind == "append":
        table[key].append(decode(op["value"]))
    elif kind == "ensure":
        for name in op["tables"]:
            table = table.setdefault(name, {})
        table[op["leaf"]] = decode(op["value"])
    else:
        raise ValueError(kind)


def same(a, b):
    if isinstance(a, float) and isinstance(b, float):
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) ==
                                                      math.copysign(1, b))
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, (datetime.datetime, datetime.time)):
        return a == b and a.utcoffset() == b.utcoffset()
    return a == b


def main():
    out = subprocess.run([EDITOR, SEED, SESSIONS, *FILES], capture_output=True, check=True)
    report = json.loads(out.stdout)
    checked = 0
    failures = []
    for entry in report["files"]:
        with open(entry["file"], "rb") as f:
            original = f.read().decode("utf-8")
        try:
            base = load(original)
        except tomllib.TOMLDecodeError:
            continue  # outside what tomllib reads (for example a leap second)
        for n, case in enumerate(entry["cases"]):
            where = f"{entry['file']} session {n}"
            if "error" in case:
                failures.append(f"{where}: the editor could not parse: {case['error']}")
                continue
            expected = copy.deepcopy(base)
            try:
                for op in case["ops"]:
                    apply(expected, op)
            except ValueError as e:
                failures.append(f"{where}: {e}\nops: {json.dumps(case['ops'])}")
                continue
            try:
                actual = load(case["toml"])
            except tomllib.TOMLDecodeError as e:
                failures.append(f"{where}: tomllib refuses the result ({e})\n"
                                f"ops: {json.dumps(case['ops'])}\n{case['toml']}")
                continue
            if not case["reparsed"]:
                failures.append(f"{where}: the editor refuses its own result\n{case['toml']}")
            elif not same(expected, actual):
                failures.append(f"{where}: value differs\nops: {json.dumps(case['ops'])}\n"
                                f"expected: {expected!r}\nactual:   {actual!r}\n{case['toml']}")
            checked += 1
    for failure in failures[:10]:
        print(failure, "\n")
    print(f"{checked - len(failures)} of {checked} edit sessions as intended")
    return 1 if failures or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
