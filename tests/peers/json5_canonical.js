// Prints one line of JSON per file named on the command line: what the
// reference JSON5 reader makes of it, {"file": name, "value": v}, or
// {"file": name, "error": message}. Numbers that JSON cannot hold are written
// as {"$nonfinite": "NaN" | "Infinity" | "-Infinity"}.
'use strict';
const fs = require('fs');
const JSON5 = require('json5');

function canonical(v) {
  if (typeof v === 'number' && !Number.isFinite(v)) {
    return { $nonfinite: Number.isNaN(v) ? 'NaN' : v > 0 ? 'Infinity' : '-Infinity' };
  }
  if (Array.isArray(v)) return v.map(canonical);
  if (v !== null && typeof v === 'object') {
    const out = {};
    for (const k of Object.keys(v)) out[k] = canonical(v[k]);
    return out;
  }
  return v;
}

for (const file of process.argv.slice(2)) {
  let line;
  try {
    line = { file, value: canonical(JSON5.parse(fs.readFileSync(file, 'utf8'))) };
  } catch (e) {
    line = { file, error: String(e.message) };
  }
  process.stdout.write(JSON.stringify(line) + '\n');
}
