'use strict';
// Shared pieces of the add-on tests: temporary databases, error expectations, collection of
// dropped objects and opening a database from a second process.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const addonIndex = path.join(__dirname, '..', 'index.js');
const tandrel = require(addonIndex);

// A fresh directory per call, removed when the process exits.
const made = [];
function tempDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tandrel-js-'));
  made.push(dir);
  return dir;
}
process.on('exit', () => {
  for (const dir of made) fs.rmSync(dir, { recursive: true, force: true });
});

function dbPath() {
  return path.join(tempDir(), 'graph.db');
}

function openDb(options) {
  return new tandrel.TandrelDB(dbPath(), options);
}

// Asserts that `fn` throws an Error with this `code` and exactly this message (or a message
// matching the RegExp).
function throwsWith(fn, code, message) {
  let caught;
  try {
    fn();
  } catch (err) {
    caught = err;
  }
  assert.ok(caught instanceof Error, `expected a throw with code ${code}`);
  assert.equal(caught.code, code, `code of: ${caught.message}`);
  if (message instanceof RegExp) assert.match(caught.message, message);
  else if (message !== undefined) assert.equal(caught.message, message);
  return caught;
}

// Runs the collector until dropped objects have been finalized (finalizers run from the event
// loop after the collection that found the objects unreachable).
async function collect() {
  if (typeof global.gc !== 'function') throw new Error('run the tests with node --expose-gc');
  for (let i = 0; i < 4; i += 1) {
    global.gc();
    await new Promise((resolve) => setImmediate(resolve));
  }
}

// Opens `file` in a child process and reports what it saw: { ok, nodeIds, message }. A second
// process cannot open a file that an engine of this process still holds.
function openInChild(file) {
  const script = `
    const { TandrelDB } = require(${JSON.stringify(addonIndex)});
    try {
      const db = new TandrelDB(${JSON.stringify(file)});
      console.log(JSON.stringify({ ok: true, nodeIds: db.getAllNodeIdsOrdered() }));
    } catch (err) {
      console.log(JSON.stringify({ ok: false, message: err.message }));
    }`;
  const r = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout.trim().split('\n').pop());
}

// Small typed-value constructors.
const int = (value) => ({ type: 'int', value });
const str = (value) => ({ type: 'string', value });
const float = (value) => ({ type: 'float', value });
const bool = (value) => ({ type: 'bool', value });
const bytes = (value) => ({ type: 'bytes', value });

module.exports = { tandrel, tempDir, dbPath, openDb, throwsWith, collect, openInChild, int, str, float, bool, bytes };
