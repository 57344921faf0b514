#!/usr/bin/env node
// Writes tests/fixtures/semver/npm_semver_table.json: which texts npm's
// `semver` package reads as versions (strict mode) and how it orders pairs.
// Run it again only to change the table; the C++ tests read the file, not node.
//
// npm's reader trims white space and drops a leading "v" or "=" even in
// strict mode, and refuses numbers above 2^53 - 1; such inputs stay out of
// the table (the C++ tests cover them on their own).
'use strict';

const fs = require('fs');
const path = require('path');
const semver = require('semver');

const validity = [
  // From the examples of the Semantic Versioning 2.0.0 text and its regex suite.
  '0.0.4', '1.2.3', '10.20.30', '1.1.2-prerelease+meta', '1.1.2+meta', '1.1.2+meta-valid',
  '1.0.0-alpha', '1.0.0-beta', '1.0.0-alpha.beta', '1.0.0-alpha.beta.1', '1.0.0-alpha.1',
  '1.0.0-alpha0.valid', '1.0.0-alpha.0valid',
  '1.0.0-alpha-a.b-c-somethinglong+build.1-aef.1-its-okay', '1.0.0-rc.1+build.1',
  '2.0.0-rc.1+build.123', '1.2.3-beta', '10.2.3-DEV-SNAPSHOT', '1.2.3-SNAPSHOT-123', '1.0.0',
  '2.0.0', '1.1.7', '2.0.0+build.1848', '2.0.1-alpha.1227', '1.0.0-alpha+beta',
  '1.2.3----RC-SNAPSHOT.12.9.1--.12+788', '1.2.3----R-S.12.9.1--.12+meta',
  '1.2.3----RC-SNAPSHOT.12.9.1--.12', '1.0.0+0.build.1-rc.10000aaa-kk-0.1', '1.0.0-0A.is.legal',
  '1.0.0+001', '1.0.0-0', '1.0.0--', '1.0.0-x-y-z.--', '9007199254740991.0.0',
  '1', '1.2', '1.2.3-0123', '1.2.3-0123.0123', '1.1.2+.123', '+invalid', '-invalid',
  '-invalid+invalid', '-invalid.01', 'alpha', 'alpha.beta', 'alpha.beta.1', 'alpha.1',
  'alpha+beta', 'alpha_beta', 'alpha.', 'alpha..', 'beta', '1.0.0-alpha_beta', '-alpha.',
  '1.0.0-alpha..', '1.0.0-alpha..1', '1.0.0-alpha...1', '01.1.1', '1.01.1', '1.1.01',
  '1.2.3.DEV', '1.2-SNAPSHOT', '1.2.31.2.3----RC-SNAPSHOT.12.09.1--..12+788', '1.2-RC-SNAPSHOT',
  '-1.0.3-gamma+b7718', '+justmeta', '9.8.7+meta+meta', '9.8.7-whatever+meta+meta',
  '1.2.3-', '1.2.3+', '1.2.3-a+', '1.2.3-+b', '1.2.3-a.', '1.2.3+b.', '1.2.3-\u00e4',
  '1.2.3+b_1', '1.2.3-a b', '1..3', '1.2.3.4', '0x1.2.3', '1.2.-3', '',
];

// An ascending chain by precedence, with build variants mixed in.
const ordering = [
  '0.0.0', '0.48.0-alpha', '0.48.0', '0.48.0+build.5', '0.48.1', '0.153.4', '1.0.0-0',
  '1.0.0-1', '1.0.0-2', '1.0.0-10', '1.0.0-A', '1.0.0-a', '1.0.0-a-b', '1.0.0-alpha',
  '1.0.0-alpha.1', '1.0.0-alpha.beta', '1.0.0-beta', '1.0.0-beta+exp.sha.5114f85',
  '1.0.0-beta.2', '1.0.0-beta.11', '1.0.0-rc.1', '1.0.0', '1.0.0+20130313144700',
  '1.0.0+21AF26D3----117B344092BD', '1.2.7', '1.2.7+b2', '1.2.7+b10', '1.2.7+b2.1', '1.2.7+1',
  '1.2.7+2', '1.2.7+10', '1.9.0', '1.10.0', '2.0.0-rc.1', '2.0.0', '10.0.0',
];

const table = {
  generator: 'tests/peers/semver_fixture.js',
  semver: require('semver/package.json').version,
  valid: validity.map((input) => {
    const v = semver.parse(input);
    if (!v) return { input, valid: false };
    return {
      input,
      valid: true,
      major: v.major,
      minor: v.minor,
      patch: v.patch,
      prerelease: v.prerelease.map(String),
      build: v.build,
    };
  }),
  versions: ordering,
  // precedence[i][j] = semver.compare(versions[i], versions[j]) (build ignored);
  // with_build[i][j] = semver.compareBuild(...) (build compared last).
  precedence: ordering.map((a) => ordering.map((b) => semver.compare(a, b))),
  with_build: ordering.map((a) => ordering.map((b) => semver.compareBuild(a, b))),
};

const out = path.join(__dirname, '..', 'fixtures', 'semver', 'npm_semver_table.json');
// One case or one matrix row per line, so a change reads well in a diff.
const lines = Object.entries(table).map(([key, value]) => {
  const body = Array.isArray(value)
    ? '[\n' + value.map((item) => '  ' + JSON.stringify(item)).join(',\n') + '\n ]'
    : JSON.stringify(value);
  return ` ${JSON.stringify(key)}: ${body}`;
});
fs.writeFileSync(out, '{\n' + lines.join(',\n') + '\n}\n');
console.log(`wrote ${out}`);
