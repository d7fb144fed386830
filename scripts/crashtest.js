'use strict';
// The long crash test: many iterations of a random workload killed with SIGKILL, each followed
// by a reopen that must find every acknowledged commit, nothing half-applied and no integrity
// error. Usage: npm run crashtest -- [--iterations N] [--seed S] [--only I] [--jobs J]
//   [--generations G] [--ops N] [--keep]
// A failure names its seed and iteration; `--seed S --only I` runs that iteration again (the
// workload is the same, the moment of the kill is random).
const os = require('node:os');
const path = require('node:path');
const { runIteration } = require(path.join(__dirname, '..', 'packages', 'nodejs', 'test', 'support', 'crash_harness.js'));

function parseArgs(argv) {
  const args = { iterations: 200, seed: Math.floor(Math.random() * 2 ** 32), only: null, jobs: 0, generations: 3, ops: 60, keep: false };
  const number = (i) => {
    const value = Number(argv[i + 1]);
    if (!Number.isInteger(value) || value < 0) {
      console.error(`${argv[i]} wants a whole number, got ${argv[i + 1]}`);
      process.exit(2);
    }
    return value;
  };
  for (let i = 0; i < argv.length; i += 1) {
    const name = argv[i];
    if (name === '--iterations') args.iterations = number(i++);
    else if (name === '--seed') args.seed = number(i++);
    else if (name === '--only') args.only = number(i++);
    else if (name === '--jobs') args.jobs = number(i++);
    else if (name === '--generations') args.generations = Math.max(1, number(i++));
    else if (name === '--ops') args.ops = Math.max(1, number(i++));
    else if (name === '--keep') args.keep = true;
    else {
      console.error(`unknown argument ${name}`);
      process.exit(2);
    }
  }
  if (args.jobs === 0) args.jobs = Math.max(1, Math.min(4, Math.floor(os.cpus().length / 2)));
  return args;
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const iterations = args.only === null ? [...Array(args.iterations).keys()] : [args.only];
  console.log(`crash test: ${iterations.length} iterations, seed ${args.seed}, ${args.generations} kills of up to ${args.ops} steps each, ${args.jobs} at a time`);
  const started = Date.now();
  const totals = { acknowledged: 0, inFlightApplied: 0, inFlightAbsent: 0, killedWhileOpening: 0 };
  const failures = [];
  let next = 0;
  let done = 0;
  async function worker() {
    while (next < iterations.length) {
      const iteration = iterations[next++];
      try {
        const stats = await runIteration({ seed: args.seed, iteration, generations: args.generations, maxOps: args.ops, keep: args.keep });
        for (const key of Object.keys(totals)) totals[key] += stats[key];
      } catch (err) {
        failures.push({ iteration, message: err.message });
        console.error(`FAILED iteration ${iteration}: ${err.message}`);
      }
      done += 1;
      if (done % 20 === 0 || done === iterations.length) console.log(`  ${done}/${iterations.length} iterations`);
    }
  }
  await Promise.all(Array.from({ length: args.jobs }, worker));
  const seconds = ((Date.now() - started) / 1000).toFixed(1);
  console.log(
    `${iterations.length} iterations in ${seconds} s: ${totals.acknowledged} acknowledged steps checked, ` +
      `step in flight at the kill found applied ${totals.inFlightApplied} times and absent ${totals.inFlightAbsent} times, ` +
      `${totals.killedWhileOpening} kills before the reopen had finished`,
  );
  if (failures.length > 0) {
    console.error(`${failures.length} iterations failed; replay one with: npm run crashtest -- --seed ${args.seed} --only ${failures[0].iteration}`);
    process.exit(1);
  }
  console.log('no failures');
}

main();
