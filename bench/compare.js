'use strict';
// Runs the same workloads, on the same generated graph, on Tandrel and the stores a Node.js user
// would pick instead, one after another in this process; checks that every store returns the
// reference answer before its timing counts; writes bench/results.md and bench/ratios.png (at
// another scale than the default: its own section of results.md and ratios-scaleN.png).
//
//   node --expose-gc bench/compare.js [--scale 1] [--seed 42] [--systems tandrel,sqlite,kuzu,graphology]
//                                    [--budget 2] [--commits 2000] [--turns 3] [--dir DIR] [--out bench/results.md]
//
// --scale 1 is 100k nodes / 1M edges; --scale 10 is 1M / 10M. --budget is the most seconds one
// read workload is timed on one store (fewer when its sample runs out first). --turns is how many
// times each store on disk loads the graph (the median counts).
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { generateGraph } = require('./lib/data');
const { Reference } = require('./lib/reference');
const { READ_WORKLOADS } = require('./lib/workloads');
const { runReadWorkload, drawSamples } = require('./lib/reads');
const util = require('./lib/util');
const { writeReport } = require('./lib/report');

const { now, releaseGarbage } = util;

function parseArgs(argv) {
  const opts = {
    scale: 1,
    seed: 42,
    systems: 'tandrel,sqlite,kuzu,graphology',
    budget: 2,
    turns: 3,
    commits: 2000,
    dir: null,
    out: path.join(__dirname, 'results.md'),
    chart: null,
  };
  for (let i = 0; i < argv.length; i++) {
    let arg = argv[i];
    let value;
    if (!arg.startsWith('--')) throw new Error(`unexpected argument ${arg}`);
    arg = arg.slice(2);
    const eq = arg.indexOf('=');
    if (eq >= 0) {
      value = arg.slice(eq + 1);
      arg = arg.slice(0, eq);
    } else {
      value = argv[++i];
    }
    if (!(arg in opts) && arg !== 'nodes' && arg !== 'edges') throw new Error(`unknown option --${arg}`);
    if (value === undefined) throw new Error(`--${arg} needs a value`);
    opts[arg] = ['systems', 'dir', 'out', 'chart'].includes(arg) ? value : Number(value);
  }
  if (!(opts.scale > 0)) throw new Error('--scale must be a positive number');
  if (!(Number.isInteger(opts.turns) && opts.turns >= 1)) throw new Error('--turns must be a whole number of at least 1');
  opts.nodes = opts.nodes || Math.round(100000 * opts.scale);
  opts.edges = opts.edges || Math.round(1000000 * opts.scale);
  // A run at another scale than the default draws its own chart beside the default one.
  opts.chart = opts.chart || path.join(path.dirname(opts.out), opts.scale === 1 ? 'ratios.png' : `ratios-scale${opts.scale}.png`);
  return opts;
}

function makeSystem(name) {
  switch (name) {
    case 'tandrel':
      return new (require('./lib/systems/tandrel').TandrelSystem)();
    case 'sqlite':
      return new (require('./lib/systems/sqlite').SqliteSystem)('FULL');
    case 'kuzu':
      return new (require('./lib/systems/kuzu').KuzuSystem)();
    case 'graphology':
      return new (require('./lib/systems/graphology').GraphologySystem)();
    default:
      throw new Error(`unknown system ${name}`);
  }
}

function say(text) {
  process.stdout.write(`${text}\n`);
}

// The floor under any durable single-write commit: append `bytes` and sync, from Node.js.
class RawAppend {
  constructor(dir) {
    this.file = path.join(dir, 'raw.log');
    this.fd = fs.openSync(this.file, 'w');
    this.name = 'raw';
    this.title = 'raw append + fdatasync';
  }

  commitOne() {
    fs.writeSync(this.fd, this.buffer);
    fs.fdatasyncSync(this.fd);
  }

  async closeCommits() {
    fs.closeSync(this.fd);
    fs.rmSync(this.file);
  }
}

function flushFileSystems() {
  spawnSync('sync', [], { stdio: 'ignore' });
}

// The stores commit in turns of a few hundred commits each, so that a slow spell of the shared
// disk falls on all of them alike instead of on whichever ran at that moment.
async function runCommits(opts, g, systems, base, results) {
  const n = Math.min(opts.commits, g.nodeCount);
  const rounds = Math.min(8, n);
  say(`1. durable single-write commits (${n}, one node each, in ${rounds} turns per store)`);
  const runs = [];
  for (const s of systems) {
    if (s.inMemory) continue;
    runs.push(s);
    if (s.name === 'tandrel') runs.push(new RawAppend(util.freshDir(base, 'commits-raw')));
    if (s.name === 'sqlite') runs.push(new (require('./lib/systems/sqlite').SqliteSystem)('NORMAL'));
  }
  if (!runs.some((s) => s.name === 'raw')) runs.unshift(new RawAppend(util.freshDir(base, 'commits-raw')));
  const dirs = new Map();
  for (const s of runs) {
    if (s.name === 'raw') continue;
    const dir = util.freshDir(base, `commits-${s.name}`);
    dirs.set(s, dir);
    s.openCommits(dir);
  }
  // Until Tandrel has shown what one of its commits appends: two pages and a commit frame.
  let bytesPerCommit = 3 * (24 + 8192);
  const seconds = new Map(runs.map((s) => [s, 0]));
  let done = 0;
  for (let r = 0; r < rounds; r++) {
    const end = Math.round(((r + 1) * n) / rounds);
    for (const s of runs) {
      if (s.name === 'raw') s.buffer = Buffer.alloc(bytesPerCommit, 0xa5);
      // Writes a store left unsynced (SQLite NORMAL) would otherwise be flushed by the next
      // store's first sync, which shares the file system's journal: each turn starts clean.
      flushFileSystems();
      const start = now();
      for (let i = done; i < end; i++) s.commitOne(g, i);
      seconds.set(s, seconds.get(s) + now() - start);
      if (s.bytesPerCommit) bytesPerCommit = Math.round(s.bytesPerCommit(end));
    }
    done = end;
  }
  for (const s of runs) {
    const secs = seconds.get(s);
    await s.closeCommits();
    results.commits[s.name] = { title: s.title, seconds: secs, opsPerSec: n / secs };
    say(`  ${s.title.padEnd(28)} ${(n / secs).toFixed(0).padStart(9)} commits/s`);
    if (dirs.has(s)) fs.rmSync(dirs.get(s), { recursive: true, force: true });
  }
  fs.rmSync(path.join(base, 'commits-raw'), { recursive: true, force: true });
  results.rawBytes = bytesPerCommit;
}

// Seconds one bulk load took: what the system reports (kuzu leaves out writing its CSV), or
// the call's own duration.
function timeBulkLoad(s, dir, g) {
  const start = now();
  const returned = s.bulkLoad(dir, g);
  return typeof returned === 'number' ? returned : now() - start;
}

function recordBulk(results, s, records, turns) {
  const sorted = [...turns].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  const seconds = sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
  results.bulk[s.name] = { seconds, opsPerSec: records / seconds, csvSeconds: s.csvSeconds, turns };
  return seconds;
}

// Each stored system's bulk load runs in `--turns` turns, each into a fresh directory; the median
// turn is the figure, as for the reads, so that one slow spell of a shared machine moves no
// store's result. The in-memory store, which has no load target, loads once. The turns after
// the first run once every store has had its phase: some stores keep memory after a close,
// which would otherwise count in their own peak RSS or the next store's.
async function runLoadTurns(opts, g, systems, base, results) {
  const records = g.nodeCount + g.edgeCount;
  const stored = systems.filter((s) => !s.inMemory && results.bulk[s.name]);
  if (opts.turns < 2 || stored.length === 0) return;
  say(`\n2. bulk load, turns 2 to ${opts.turns} of each store on disk, the stores taking turns`);
  // Store after store within each turn, as the commits do, so that a slow spell of the machine
  // falls on all of them instead of on the turns of one.
  for (let turn = 2; turn <= opts.turns; turn++) {
    for (const s of stored) {
      const dir = util.freshDir(base, `${s.name}-load-${turn}`);
      results.bulk[s.name].turns.push(timeBulkLoad(s, dir, g));
      await s.close();
      await s.release();
      await releaseGarbage();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }
  for (const s of stored) {
    const turns = results.bulk[s.name].turns;
    const seconds = recordBulk(results, s, records, turns);
    say(`  ${s.title.padEnd(24)} ${seconds.toFixed(2)} s (${(records / seconds).toFixed(0)} records/s; median of ${turns.map((t) => t.toFixed(2)).join(', ')} s)`);
  }
}

async function runSystem(opts, g, ref, samples, s, base, results) {
  await releaseGarbage();
  const rssStart = util.resetPeakRss();
  const dir = util.freshDir(base, s.name);
  const records = g.nodeCount + g.edgeCount;
  say(`\n${s.title} ${s.version()}`);

  const loadSeconds = recordBulk(results, s, records, [timeBulkLoad(s, dir, g)]);
  say(`  2. bulk load              ${loadSeconds.toFixed(2)} s (${(records / loadSeconds).toFixed(0)} records/s; first turn)`);

  if (!s.inMemory) {
    await s.close();
    results.size[s.name] = s.files(dir).reduce((sum, f) => sum + util.sizeOf(f), 0);
    await releaseGarbage();
    const start = now();
    s.reopen();
    const reopenSeconds = now() - start;
    results.reopen[s.name] = { seconds: reopenSeconds, recordsPerSec: records / reopenSeconds };
    say(`  9. reopen                 ${(reopenSeconds * 1000).toFixed(0)} ms (${(records / reopenSeconds).toFixed(0)} records/s)`);
    say(`  10. file size             ${util.formatBytes(results.size[s.name])}`);
  }

  for (const w of READ_WORKLOADS) {
    // Garbage left by the load or the previous workload is collected outside the timings.
    global.gc();
    const r = runReadWorkload(s, w, samples[w.key], ref, opts.budget);
    results.reads[w.key] = results.reads[w.key] || {};
    results.reads[w.key][s.name] = r;
    if (r.error) {
      results.errors.push(`${s.title}, ${w.title}: ${r.error}`);
      say(`  ${w.title.padEnd(24)} ANSWER MISMATCH: ${r.error}`);
    } else {
      say(`  ${w.title.padEnd(24)} ${r.opsPerSec.toFixed(r.opsPerSec < 100 ? 1 : 0).padStart(9)} ${w.unit}/s (median of ${r.rounds} rounds; ${r.done} in ${r.seconds.toFixed(2)} s)`);
    }
  }

  results.rss[s.name] = { peak: util.peakRss(), start: rssStart };
  say(`  10. peak RSS              ${util.formatBytes(results.rss[s.name].peak)} (start of phase ${util.formatBytes(rssStart)})`);
  await s.release();
  await releaseGarbage();
  fs.rmSync(dir, { recursive: true, force: true });
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const runStart = now();
  const base = opts.dir ? path.resolve(opts.dir) : fs.mkdtempSync(path.join(os.tmpdir(), 'tandrel-bench-'));
  fs.mkdirSync(base, { recursive: true });
  const machine = util.describeMachine(base);
  say(`machine: ${machine.cores} of ${machine.machineCores} cores available (${machine.cpuModel}), ${machine.memoryGiB} GiB, disk ${machine.disk}`);
  say(`graph: ${opts.nodes} nodes, ${opts.edges} edges, seed ${opts.seed}; data in ${base}`);

  let start = now();
  const g = generateGraph({ nodes: opts.nodes, edges: opts.edges, seed: opts.seed });
  const ref = new Reference(g);
  const samples = drawSamples(opts, g, ref);
  say(`generated the graph and the reference answers in ${(now() - start).toFixed(1)} s`);

  const systems = [];
  const skipped = [];
  for (const name of opts.systems.split(',').map((x) => x.trim()).filter(Boolean)) {
    try {
      systems.push(makeSystem(name));
    } catch (err) {
      skipped.push(`${name}: ${err.message.split('\n')[0]}`);
      say(`skipping ${name}: ${err.message.split('\n')[0]}`);
    }
  }

  const results = { commits: {}, bulk: {}, reopen: {}, reads: {}, size: {}, rss: {}, errors: [], skipped };
  await runCommits(opts, g, systems, base, results);
  for (const s of systems) await runSystem(opts, g, ref, samples, s, base, results);
  await runLoadTurns(opts, g, systems, base, results);
  if (!opts.dir) fs.rmSync(base, { recursive: true, force: true });

  const elapsed = now() - runStart;
  say(`\nwhole run: ${elapsed.toFixed(0)} s`);
  await writeReport({ opts, machine, graph: g, systems, results, elapsed, outPath: opts.out, chartPath: opts.chart });
  say(`wrote ${path.relative(process.cwd(), opts.out)} and ${path.relative(process.cwd(), opts.chart)}`);
  if (results.errors.length) {
    say(`\n${results.errors.length} answer mismatch(es):\n${results.errors.join('\n')}`);
    process.exitCode = 1;
  }
}

main().catch((err) => {
  console.error(err && err.stack ? err.stack : err);
  process.exit(1);
});
