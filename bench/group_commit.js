'use strict';
// Concurrent committers: 1, 4 and 8 worker threads, each making single-node commits on one
// database, for Tandrel in `groupCommit` and `full` mode and for better-sqlite3 in WAL mode with
// synchronous=FULL. Prints commits per second and log syncs per commit.
//
//   node bench/group_commit.js [--writers 1,4,8] [--commits 2000] [--modes groupCommit,full]
//                              [--no-sqlite] [--dir /some/disk]
//
// Tandrel's syncs are its own count (getMetrics().walSyncs). SQLite has no such counter: its
// column reads "-" unless the run is under `strace -f -c -e trace=fdatasync,fsync`, whose
// summary then gives the total.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');

const root = path.resolve(__dirname, '..');

function loadTandrel() {
  return require(path.join(root, 'packages', 'nodejs'));
}

function loadSqlite() {
  try {
    return require(path.join(__dirname, 'node_modules', 'better-sqlite3'));
  } catch {
    return null;
  }
}

function openSqlite(Database, file) {
  const db = new Database(file, { timeout: 60000 });
  db.pragma('journal_mode = WAL');
  db.pragma('synchronous = FULL');
  return db;
}

// --- worker: open, wait for the start signal, commit, report ---

function workerMain() {
  const { system, file, mode, commits, writer, start } = workerData;
  const flag = new Int32Array(start);
  let commit;
  let close = () => {};
  if (system === 'tandrel') {
    const db = new (loadTandrel().TandrelDB)(file, { syncMode: mode });
    commit = (i) => db.addNode(['Item'], { writer: { type: 'int', value: writer }, n: { type: 'int', value: i } });
  } else {
    const db = openSqlite(loadSqlite(), file);
    const insert = db.prepare('INSERT INTO items(writer, n) VALUES (?, ?)');
    commit = (i) => insert.run(writer, i);
    close = () => db.close();
  }
  parentPort.postMessage('ready');
  Atomics.wait(flag, 0, 0);
  for (let i = 0; i < commits; i += 1) commit(i);
  close();
  parentPort.postMessage('done');
}

// --- main: one run per (system, mode, writers) ---

function parseArgs(argv) {
  const options = { writers: [1, 4, 8], commits: 2000, modes: ['groupCommit', 'full'], sqlite: true, dir: null };
  for (let i = 0; i < argv.length; i += 1) {
    const arg = argv[i];
    if (arg === '--writers') options.writers = argv[++i].split(',').map(Number);
    else if (arg === '--commits') options.commits = Number(argv[++i]);
    else if (arg === '--modes') options.modes = argv[++i].split(',').filter(Boolean);
    else if (arg === '--no-sqlite') options.sqlite = false;
    else if (arg === '--dir') options.dir = argv[++i];
    else throw new Error(`unknown argument ${arg}`);
  }
  return options;
}

function runWorkers(system, file, mode, writers, commits) {
  const start = new SharedArrayBuffer(4);
  const workers = [];
  let ready = 0;
  let done = 0;
  return new Promise((resolve, reject) => {
    let began = 0n;
    for (let w = 0; w < writers; w += 1) {
      const worker = new Worker(__filename, { workerData: { system, file, mode, commits, writer: w, start } });
      worker.on('error', reject);
      worker.on('message', (message) => {
        if (message === 'ready' && ++ready === writers) {
          began = process.hrtime.bigint();
          Atomics.store(new Int32Array(start), 0, 1);
          Atomics.notify(new Int32Array(start), 0);
        } else if (message === 'done' && ++done === writers) {
          const seconds = Number(process.hrtime.bigint() - began) / 1e9;
          Promise.all(workers.map((x) => x.terminate())).then(() => resolve(seconds), reject);
        }
      });
      workers.push(worker);
    }
  });
}

async function measureTandrel(dir, mode, writers, commits) {
  const file = path.join(dir, `${mode}-${writers}.tdb`);
  // Held open here too, so the workers share one engine with this thread and its counters
  // outlive them.
  const db = new (loadTandrel().TandrelDB)(file, { syncMode: mode });
  const before = db.getMetrics().walSyncs;
  const seconds = await runWorkers('tandrel', file, mode, writers, commits);
  const syncs = db.getMetrics().walSyncs - before;
  const total = writers * commits;
  if (db.getTotalNodeCount() !== total) throw new Error(`expected ${total} nodes, found ${db.getTotalNodeCount()}`);
  return { seconds, total, syncs };
}

async function measureSqlite(dir, writers, commits) {
  const file = path.join(dir, `sqlite-${writers}.sqlite`);
  const db = openSqlite(loadSqlite(), file);
  db.exec('CREATE TABLE items(id INTEGER PRIMARY KEY, writer INTEGER, n INTEGER)');
  const seconds = await runWorkers('sqlite', file, null, writers, commits);
  const total = writers * commits;
  const count = db.prepare('SELECT count(*) AS c FROM items').get().c;
  db.close();
  if (count !== total) throw new Error(`expected ${total} rows, found ${count}`);
  return { seconds, total, syncs: null };
}

function row(cells, widths) {
  return cells.map((c, i) => String(c).padStart(widths[i])).join('  ');
}

async function main() {
  const options = parseArgs(process.argv.slice(2));
  const Database = options.sqlite ? loadSqlite() : null;
  if (options.sqlite && !Database) console.log('better-sqlite3 not found in bench/node_modules (run `npm run bench` once): skipped');
  const base = fs.mkdtempSync(path.join(options.dir || os.tmpdir(), 'tandrel-group-commit-'));
  const widths = [22, 8, 12, 10, 14, 12];
  console.log(row(['system', 'writers', 'commits/s', 'syncs', 'commits/sync', 'vs sqlite'], widths));
  try {
    for (const writers of options.writers) {
      const results = [];
      for (const mode of options.modes) {
        results.push([`tandrel ${mode}`, await measureTandrel(base, mode, writers, options.commits)]);
      }
      if (Database) results.push(['better-sqlite3 FULL', await measureSqlite(base, writers, options.commits)]);
      const sqlite = Database ? results[results.length - 1][1] : null;
      for (const [name, r] of results) {
        const perSync = r.syncs ? (r.total / r.syncs).toFixed(2) : '-';
        const ratio = sqlite ? `${(sqlite.seconds / r.seconds).toFixed(2)}x` : '-';
        console.log(row([name, writers, Math.round(r.total / r.seconds), r.syncs ?? '-', perSync, ratio], widths));
      }
    }
  } finally {
    fs.rmSync(base, { recursive: true, force: true });
  }
}

if (isMainThread) {
  main().catch((err) => {
    console.error(err);
    process.exit(1);
  });
} else {
  workerMain();
}
