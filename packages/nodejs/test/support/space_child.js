'use strict';
// Writes into a database whose file system runs out of room, and prints what it saw as JSON.
//   node space_child.js <dir> limit   the parent set a file-size limit (SIGXFSZ ignored)
//   node space_child.js <dir> tmpfs   <dir> is a small tmpfs: fill it up, then free room again
const fs = require('node:fs');
const path = require('node:path');
const { TandrelDB } = require('../../index.js');

const [dir, mode] = process.argv.slice(2);
const file = path.join(dir, 'graph.db');
const bio = { type: 'string', value: 'x'.repeat(2000) };
const report = { acknowledged: [], errors: [], afterFreeing: [], checkpoint: null, readIds: [] };

let filler = null;
if (mode === 'tmpfs') {
  // Leave about 948 KiB, less than one step of the log's zeroed growth.
  const stats = fs.statfsSync(dir);
  const free = stats.bavail * stats.bsize;
  filler = path.join(dir, 'filler');
  fs.writeFileSync(filler, Buffer.alloc(Math.max(0, free - 948 * 1024)));
}

const db = new TandrelDB(file);
const add = (into) => {
  try {
    into.push(db.addNode(['N'], { bio }));
    return true;
  } catch (err) {
    report.errors.push(err.message);
    return false;
  }
};
for (let i = 0; i < 400 && add(report.acknowledged); i += 1);
// Still no room: the same kind of failure again, not a different story.
add(report.acknowledged);

if (filler) {
  fs.unlinkSync(filler);
  for (let i = 0; i < 3; i += 1) add(report.afterFreeing);
  try {
    db.checkpoint();
    report.checkpoint = 'ok';
  } catch (err) {
    report.checkpoint = err.message;
  }
}
report.readIds = db.getAllNodeIdsOrdered();
console.log(JSON.stringify(report));
