'use strict';
// The file system under the database misbehaves: the log is deleted while the database is open,
// or the room runs out. Writes must say so, and never acknowledge what a crash would lose.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { tandrel, tempDir, throwsWith, openInChild } = require('./helpers');

const child = path.join(__dirname, 'support', 'space_child.js');
const REMOVED = /the log file was removed while the database was open/;

test('writes are refused once the log or its directory is deleted, and reads go on', () => {
  const cases = [
    ['log file deleted', (file) => fs.unlinkSync(`${file}.wal`)],
    ['directory removed', (file) => fs.rmSync(path.dirname(file), { recursive: true, force: true })],
  ];
  for (const [name, remove] of cases) {
    const file = path.join(tempDir(), 'graph.db');
    const db = new tandrel.TandrelDB(file);
    const kept = db.addNode(['Kept']);
    remove(file);
    for (let attempt = 0; attempt < 2; attempt += 1) {
      throwsWith(() => db.addNode(['Lost']), 'GenericFailure', REMOVED);
    }
    const tx = db.beginTransaction();
    tx.addNode(['Lost']);
    throwsWith(() => tx.commit(), 'GenericFailure', REMOVED);
    tx.rollback();
    throwsWith(() => db.checkpoint(), 'GenericFailure', REMOVED);
    assert.deepEqual(db.getAllNodeIdsOrdered(), [kept], name);
    assert.deepEqual(db.getNode(kept).labels, ['Kept'], name);
  }
});

function runChild(command, args) {
  const r = spawnSync(command, args, { encoding: 'utf8' });
  assert.equal(r.status, 0, `${r.stderr}\n${r.stdout}`);
  return JSON.parse(r.stdout.trim().split('\n').pop());
}

function assertOutOfRoom(report) {
  assert.ok(report.errors.length >= 2, 'the file system never ran out of room');
  for (const message of report.errors) {
    assert.match(message, /^Failed to add node: /);
    assert.doesNotMatch(message, /corruption/i);
  }
}

test('under a file-size limit commits go on until the log truly reaches it', () => {
  const dir = tempDir();
  // 512 KiB (1 MiB where sh counts KiB blocks), less than one step of the log's zeroed growth.
  const report = runChild('sh', ['-c', 'trap "" XFSZ; ulimit -f 1024 && exec "$0" "$@"', process.execPath, child, dir, 'limit']);
  assertOutOfRoom(report);
  assert.ok(report.acknowledged.length >= 10, `only ${report.acknowledged.length} commits fitted`);
  assert.deepEqual(report.readIds, report.acknowledged);
  // The failed commits left nothing a later open would apply.
  const reopened = openInChild(path.join(dir, 'graph.db'));
  assert.ok(reopened.ok, reopened.message);
  assert.deepEqual(reopened.nodeIds, report.acknowledged);
});

const canMountTmpfs =
  spawnSync('unshare', ['-rm', 'sh', '-c', 'mount -t tmpfs -o size=64k none "$0"', tempDir()]).status === 0;

test('on a full file system commits succeed again as soon as room is freed', { skip: !canMountTmpfs && 'no tmpfs can be mounted here' }, () => {
  const dir = tempDir();
  const script = 'mount -t tmpfs -o size=4m none "$1" && exec "$0" "$2" "$1" tmpfs';
  const report = runChild('unshare', ['-rm', 'sh', '-c', script, process.execPath, dir, child]);
  assertOutOfRoom(report);
  assert.ok(report.acknowledged.length >= 10, `only ${report.acknowledged.length} commits fitted in 948 KiB`);
  assert.equal(report.afterFreeing.length, 3, `after freeing room: ${report.errors.slice(-1)}`);
  assert.equal(report.checkpoint, 'ok');
  assert.deepEqual(report.readIds, [...report.acknowledged, ...report.afterFreeing]);
});
