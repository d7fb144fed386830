'use strict';
// The short crash test: random workloads of self-committing writes, transactions that commit or
// roll back, failing writes and checkpoints, killed with SIGKILL at random moments and reopened.
// Every acknowledged commit must be there, nothing unacknowledged half-applied, and the integrity
// check clean. `npm run crashtest` is the long form; a failure names the seed and iteration to
// replay there (TANDREL_CRASH_SEED fixes the seed of this test).
const assert = require('node:assert/strict');
const { test } = require('node:test');
const { runIteration } = require('./support/crash_harness');

const ITERATIONS = 20;
const PARALLEL = 2;

test('committed work survives SIGKILL at random moments and nothing else is applied', async () => {
  const seed = process.env.TANDREL_CRASH_SEED ? Number(process.env.TANDREL_CRASH_SEED) : Math.floor(Math.random() * 2 ** 32);
  const failures = [];
  let acknowledged = 0;
  let next = 0;
  const worker = async () => {
    while (next < ITERATIONS) {
      const iteration = next++;
      try {
        const stats = await runIteration({ seed, iteration, generations: 2, maxOps: 30, keep: false });
        acknowledged += stats.acknowledged;
      } catch (err) {
        failures.push(`${err.message}\n  replay: npm run crashtest -- --seed ${seed} --only ${iteration} --generations 2 --ops 30`);
      }
    }
  };
  await Promise.all(Array.from({ length: PARALLEL }, worker));
  assert.deepEqual(failures, []);
  // The kills must have landed after real work, or the test proves nothing.
  assert.ok(acknowledged > ITERATIONS, `only ${acknowledged} acknowledged steps over ${ITERATIONS} iterations`);
});
