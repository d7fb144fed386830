'use strict';
// The read workloads' samples and their timed, checked runs, shared by the comparison and the
// single-workload driver so that both time exactly the same thing.
const { makeRng } = require('./data');
const { READ_WORKLOADS } = require('./workloads');
const { now } = require('./util');

// Rounds of each read workload's timed sample; the median round's rate is the figure, so that
// one slow spell of a shared machine moves no store's result.
const READ_ROUNDS = 3;

// Runs one workload's verification sample, then its timed sample in rounds that share the
// budget; any answer that differs from the reference voids the store's figure for the workload.
function runReadWorkload(s, w, sample, ref, budget) {
  for (const x of sample.verify) {
    const got = w.run(s, x);
    const want = w.expect(ref, x);
    if (!w.same(got, want) || (w.valid && !w.valid(ref, x, got))) {
      return { error: `answer for ${w.show(x)} differs: ${JSON.stringify(got)} vs reference ${JSON.stringify(want)}` };
    }
  }
  // Answers are kept during the timed run and compared afterwards, so the reference answers are
  // only computed for what some store reached, and never inside a timing.
  const items = sample.timed;
  const rates = [];
  let done = 0;
  let seconds = 0;
  for (let round = 0; round < READ_ROUNDS; round++) {
    const answers = [];
    const start = now();
    const deadline = start + budget / READ_ROUNDS;
    for (let k = 0; k < items.length; k++) {
      answers.push(w.run(s, items[k]));
      if (now() > deadline) break;
    }
    const took = now() - start;
    for (let k = 0; k < answers.length; k++) {
      const want = sample.expectedAt(k);
      if (!w.same(answers[k], want)) {
        return { error: `answer for ${w.show(items[k])} differs: ${JSON.stringify(answers[k])} vs reference ${JSON.stringify(want)}` };
      }
    }
    rates.push(answers.length / took);
    done += answers.length;
    seconds += took;
  }
  rates.sort((a, b) => a - b);
  return { done, seconds, opsPerSec: rates[Math.floor(READ_ROUNDS / 2)], rounds: READ_ROUNDS };
}

function drawSamples(opts, g, ref) {
  const samples = {};
  READ_WORKLOADS.forEach((w, k) => {
    const rng = makeRng((opts.seed * 7919 + 101 * (k + 1)) >>> 0);
    const verify = [];
    const timed = [];
    for (let i = 0; i < w.verify; i++) verify.push(w.draw(rng, g));
    for (let i = 0; i < w.timed; i++) timed.push(w.draw(rng, g));
    const expected = new Map();
    const expectedAt = (k) => {
      if (!expected.has(k)) expected.set(k, w.expect(ref, timed[k]));
      return expected.get(k);
    };
    samples[w.key] = { verify, timed, expectedAt };
  });
  return samples;
}

module.exports = { READ_ROUNDS, runReadWorkload, drawSamples };
