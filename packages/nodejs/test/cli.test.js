'use strict';
// The command line on the demo database, as a user runs it: each command's output and exit
// code, and verify on a damaged copy.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { tempDir } = require('./helpers');

const cli = path.join(__dirname, '..', 'cli', 'tandrel.js');
const demoGraph = path.join(__dirname, '..', '..', '..', 'examples', 'demo_graph.js');
const addonIndex = path.join(__dirname, '..', 'index.js');

function tandrel(...args) {
  const r = spawnSync(process.execPath, [cli, ...args], { encoding: 'utf8' });
  return { code: r.status, stdout: r.stdout, stderr: r.stderr };
}

// The demo database, written by a child so that this process holds no engine on it.
function demoDatabase() {
  const file = path.join(tempDir(), 'demo.db');
  const script = `
    const { TandrelDB } = require(${JSON.stringify(addonIndex)});
    require(${JSON.stringify(demoGraph)}).buildDemoGraph(new TandrelDB(${JSON.stringify(file)}));`;
  const r = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return file;
}

test('each command on the demo database, with its exit code', () => {
  const db = demoDatabase();
  const dir = tempDir();
  const cases = [
    // [args, exit code, stdout pattern]
    [['info', db], 0, /nodes\s+14\n[^]*edges\s+24\n[^]*label Function: 9\n[^]*type CALLS: 11/],
    [['verify', db], 0, /checksum failures 0, record errors 0, index errors 0, adjacency errors 0\nok\n$/],
    [['checkpoint', db], 0, /checkpointed .*demo\.db: log is 32 bytes/],
    [['export', db, path.join(dir, 'demo.jsonl')], 0, /exported 14 nodes and 24 edges to .*demo\.jsonl/],
    [['export', db, path.join(dir, 'csv'), '--format', 'csv'], 0, /nodes\.csv, .*relationships\.csv/],
    [['export', db, path.join(dir, 'demo.graphml'), '--format', 'graphml'], 0, /exported 14 nodes/],
    [['export', db, path.join(dir, 'demo.jsonl')], 2, /^$/],
    [['import', path.join(dir, 'copy.db'), path.join(dir, 'csv'), '--format', 'csv', '--batch-size', '10'], 0,
      /imported 14 nodes and 24 edges in 4 transaction\(s\)/],
    [['info', path.join(dir, 'copy.db')], 0, /nodes\s+14\n[^]*edges\s+24\n/],
    [['backup', db, path.join(dir, 'backup.db')], 0, /backed up \d+ pages to .*backup\.db/],
    [['verify', path.join(dir, 'backup.db')], 0, /\nok\n$/],
    [['backup', db, path.join(dir, 'backup.db')], 2, /^$/],
    [['info', path.join(dir, 'missing.db')], 2, /^$/],
    [['import', path.join(dir, 'bad.db'), path.join(dir, 'nothing-here.jsonl')], 2, /^$/],
    [['verify'], 2, /^$/],
    [['export', db], 2, /^$/],
    [['import', db, dir, '--batch-size', 'lots'], 2, /^$/],
    [['info', db, '--colour'], 2, /^$/],
    [['frobnicate'], 2, /^$/],
    [[], 2, /^$/],
    [['--help'], 0, /Commands:\n[^]*info[^]*verify[^]*checkpoint[^]*export[^]*import[^]*backup/],
  ];
  for (const [args, code, stdout] of cases) {
    const r = tandrel(...args);
    assert.equal(r.code, code, `${args.join(' ')}: ${r.stderr}`);
    assert.match(r.stdout, stdout, args.join(' '));
    if (code === 2) assert.match(r.stderr, /\S/, args.join(' '));
  }
  assert.equal(fs.existsSync(path.join(dir, 'missing.db')), false);
  for (const command of ['info', 'verify', 'checkpoint', 'export', 'import', 'backup']) {
    const r = tandrel(command, '--help');
    assert.equal(r.code, 0, command);
    assert.match(r.stdout, new RegExp(`^Usage: tandrel ${command} `), command);
  }
});

test('verify exits 1 on a damaged copy and names the damage', () => {
  const db = demoDatabase();
  assert.equal(tandrel('checkpoint', db).code, 0);
  const damaged = path.join(tempDir(), 'damaged.db');
  const bytes = fs.readFileSync(db);
  bytes[8192 + 300] ^= 0xff;
  fs.writeFileSync(damaged, bytes);
  const r = tandrel('verify', damaged);
  assert.equal(r.code, 1, r.stderr);
  assert.match(r.stdout, /checksum mismatch/);
});

test('progress goes to stderr as plain lines when it is not a terminal', () => {
  const db = demoDatabase();
  const r = tandrel('export', db, path.join(tempDir(), 'demo.jsonl'));
  assert.equal(r.code, 0);
  assert.match(r.stderr, /^export jsonl: \d+% \(\d+\/38\)\n[^]*export jsonl: 100% \(38\/38\)\n$/);
});
