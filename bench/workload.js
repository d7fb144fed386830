'use strict';
// Times read workloads of the comparison on their own, against databases kept between runs, for
// measuring one change to one workload without the whole comparison:
//
//   node --expose-gc bench/workload.js --dir DIR [--workload labelProp] [--scale 1] [--seed 42]
//                                      [--systems tandrel,sqlite] [--budget 2] [--repeat 1]
//
// The first run loads each store's database into DIR/<store>-scale<N> (as the comparison does,
// then a clean shutdown); later runs reopen it. Samples, answers and timing rounds are those of
// bench/compare.js. --workload takes a comma-separated list of workload keys (bench/lib/workloads.js).
// TANDREL_ADDON_PATH times another build of the add-on against the same files.
const fs = require('node:fs');
const path = require('node:path');
const { generateGraph } = require('./lib/data');
const { Reference } = require('./lib/reference');
const { READ_WORKLOADS } = require('./lib/workloads');
const { runReadWorkload, drawSamples } = require('./lib/reads');
const { now, releaseGarbage } = require('./lib/util');

function parseArgs(argv) {
  const opts = { dir: null, workload: 'labelProp', scale: 1, seed: 42, systems: 'tandrel,sqlite', budget: 2, repeat: 1 };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (!arg.startsWith('--') || !(arg.slice(2) in opts)) throw new Error(`unknown argument ${arg}`);
    const value = argv[++i];
    if (value === undefined) throw new Error(`${arg} needs a value`);
    const key = arg.slice(2);
    opts[key] = ['dir', 'workload', 'systems'].includes(key) ? value : Number(value);
  }
  if (!opts.dir) throw new Error('--dir is required (the databases are kept there between runs)');
  return opts;
}

function makeSystem(name) {
  if (name === 'tandrel') return new (require('./lib/systems/tandrel').TandrelSystem)();
  if (name === 'sqlite') return new (require('./lib/systems/sqlite').SqliteSystem)('FULL');
  throw new Error(`unknown system ${name} (tandrel or sqlite)`);
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const workloads = opts.workload.split(',').map((key) => {
    const w = READ_WORKLOADS.find((x) => x.key === key);
    if (!w) throw new Error(`unknown workload ${key}; one of ${READ_WORKLOADS.map((x) => x.key).join(', ')}`);
    return w;
  });
  const g = generateGraph({ nodes: Math.round(100000 * opts.scale), edges: Math.round(1000000 * opts.scale), seed: opts.seed });
  const ref = new Reference(g);
  const samples = drawSamples(opts, g, ref);
  for (const name of opts.systems.split(',')) {
    const s = makeSystem(name);
    const dir = path.join(path.resolve(opts.dir), `${name}-scale${opts.scale}-seed${opts.seed}`);
    const ready = path.join(dir, 'loaded');
    if (!fs.existsSync(ready)) {
      fs.rmSync(dir, { recursive: true, force: true });
      fs.mkdirSync(dir, { recursive: true });
      const start = now();
      s.bulkLoad(dir, g);
      await s.close();
      fs.writeFileSync(ready, '');
      process.stdout.write(`${s.title}: loaded in ${(now() - start).toFixed(1)} s\n`);
    } else if (name === 'tandrel') {
      s.path = path.join(dir, 'graph.tdb');
    } else {
      s.path = path.join(dir, 'graph.sqlite');
    }
    await releaseGarbage();
    s.reopen();
    for (const w of workloads) {
      for (let k = 0; k < opts.repeat; k++) {
        global.gc();
        const r = runReadWorkload(s, w, samples[w.key], ref, opts.budget);
        if (r.error) {
          process.stdout.write(`${s.title}, ${w.title}: ANSWER MISMATCH: ${r.error}\n`);
          process.exitCode = 1;
        } else {
          process.stdout.write(`${s.title.padEnd(24)} ${w.title.padEnd(24)} ${r.opsPerSec.toFixed(0).padStart(9)} ${w.unit}/s (median of ${r.rounds} rounds; ${r.done} in ${r.seconds.toFixed(2)} s)\n`);
        }
      }
    }
    await s.release();
  }
}

main().catch((err) => {
  console.error(err && err.stack ? err.stack : err);
  process.exit(1);
});
