'use strict';
// The README's quick start and the demo run as a user would run them.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { dbPath } = require('./helpers');

const root = path.join(__dirname, '..', '..', '..');

function runNode(args) {
  const r = spawnSync(process.execPath, args, { encoding: 'utf8', cwd: root });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout;
}

test('the README quick start prints what the README says', () => {
  const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  const section = readme.slice(readme.indexOf('## Quick start'));
  const code = section.match(/```js\n([\s\S]*?)```/)[1];
  const said = section.match(/It prints `([^`]+)`/)[1];
  assert.ok(code.includes("'/tmp/repo.db'"));
  // A fresh file each run instead of the README's fixed one.
  const script = code.replace("'/tmp/repo.db'", JSON.stringify(dbPath()));
  assert.equal(runNode(['-e', script]), `${said}\n`);
});

test('the demo runs to its end', () => {
  const out = runNode([path.join(root, 'examples', 'demo.js')]);
  assert.match(out, /log's neighbours, any edge: connect, query, handleOrder, handleUser, util\.js\n/);
  assert.match(out, /^integrity: \d+ pages checked, 0 problems$/m);
});
