'use strict';
// The parent side of the crash test. One iteration: a fresh directory; a few generations of a
// workload child (crash_child.js) that is killed with SIGKILL at a random moment; after each
// kill the database is reopened by the next child (or a last, read-only one), which reports what
// it holds. That state must equal the model built from every acknowledged step, or the model
// plus the one step whose acknowledgement never came; the integrity check must find nothing.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { makeRng, deriveSeed, GraphModel, firstDifference } = require('./crash_model');

const childScript = path.join(__dirname, 'crash_child.js');

// Open options tried by the workload: the default configuration most of the time, and the
// settings that move work around (frequent checkpoints, a small cache that evicts committed
// pages, syncing by the group-commit thread or not at all; a killed process keeps every write
// it made, so even unsynced commits must survive).
function chooseOptions(rng) {
  const options = {};
  if (rng.chance(0.4)) options.checkpointThreshold = 1 + rng.int(8);
  if (rng.chance(0.3)) options.cacheSize = 64;
  const sync = rng.int(10);
  if (sync === 0) options.syncMode = 'groupCommit';
  else if (sync === 1) options.syncMode = 'off';
  if (rng.chance(0.2)) options.useMmap = false;
  return options;
}

// Runs one child. `plan` says when it is killed: after `acks` acknowledgements, or `ms`
// milliseconds after it was started (which may land while it is still opening, that is inside
// the recovery of the previous kill); null lets it exit by itself. Resolves with
// { lines, signal, code, stderr }.
function runChild(config, plan, rng) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [childScript, JSON.stringify(config)], { stdio: ['ignore', 'pipe', 'pipe'] });
    const lines = [];
    let stderr = '';
    let acks = 0;
    let killed = false;
    const kill = () => {
      if (killed) return;
      killed = true;
      // Now, or a moment later so that the signal lands inside whatever comes next.
      const delay = rng.int(3);
      if (delay === 0) child.kill('SIGKILL');
      else setTimeout(() => child.kill('SIGKILL'), delay - 1);
    };
    if (plan && plan.ms !== undefined) setTimeout(kill, plan.ms);
    const killAfter = plan && plan.acks !== undefined ? plan.acks : null;
    child.stderr.on('data', (d) => {
      stderr += d;
    });
    // Lines are taken only up to their newline: the kill may cut the line being written, and
    // that line announced a step that had not started.
    let pending = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      pending += chunk;
      let end = pending.indexOf('\n');
      while (end >= 0) {
        onLine(pending.slice(0, end));
        pending = pending.slice(end + 1);
        end = pending.indexOf('\n');
      }
    });
    function onLine(line) {
      let parsed;
      try {
        parsed = JSON.parse(line);
      } catch {
        parsed = { t: 'error', message: `unreadable line from the child: ${line.slice(0, 200)}` };
      }
      lines.push(parsed);
      if (plan === null) return;
      if (parsed.t === 'done' || parsed.t === 'error') kill();
      if (killAfter === null) return;
      if (parsed.t === 'state' && killAfter === 0) kill();
      if (parsed.t === 'ack' || parsed.t === 'rolledBack') {
        acks += 1;
        if (acks >= killAfter) kill();
      }
    }
    child.on('error', reject);
    // 'close' comes after stdout has been read to its end: every line the child wrote is in.
    child.on('close', (code, signal) => resolve({ lines, code, signal, stderr }));
  });
}

class CrashFailure extends Error {}

// The expected candidates after a killed generation: the model of every acknowledged step, and
// that model plus the step in flight (announced but not acknowledged).
function candidates(model, lines) {
  let inFlight = null;
  for (const line of lines) {
    if (line.t === 'intent') inFlight = line.op;
    if (line.t === 'ack') {
      model.apply(inFlight);
      inFlight = null;
    }
  }
  const list = [{ name: 'every acknowledged step', state: model.state() }];
  if (inFlight) {
    const withStep = model.clone();
    withStep.apply(inFlight);
    list.push({ name: `the acknowledged steps plus the ${inFlight.kind} in flight`, state: withStep.state() });
  }
  // Ids are never given out twice: the reopened header must lie past every acknowledged id,
  // including those of nodes and edges deleted since.
  const floor = (kind) => Math.max(0, ...ackedIds(lines, kind)) + 1;
  return { list, inFlight, nextNodeIdFloor: floor('addNode'), nextEdgeIdFloor: floor('addEdge') };
}

function checkOpened(dump, expected, context) {
  const fail = (message) => {
    throw new CrashFailure(`${context}: ${message}`);
  };
  const { integrity } = dump;
  const integrityCounts = ['checksumFailures', 'recordErrors', 'indexErrors', 'adjacencyErrors'];
  if (integrity.errors.length > 0 || integrityCounts.some((k) => integrity[k] !== 0)) {
    fail(`the integrity check found errors: ${JSON.stringify(integrity).slice(0, 2000)}`);
  }
  if (dump.problems.length > 0) fail(`the reopened database contradicts itself: ${dump.problems.slice(0, 5).join('; ')}`);
  if (expected) {
    const { header } = dump;
    if (header.nextNodeId < expected.nextNodeIdFloor || header.nextEdgeId < expected.nextEdgeIdFloor) {
      fail(
        `the header would give out an acknowledged id again (next node id ${header.nextNodeId}, ` +
          `at least ${expected.nextNodeIdFloor} expected; next edge id ${header.nextEdgeId}, at least ${expected.nextEdgeIdFloor} expected)`,
      );
    }
    const differences = expected.list.map((c) => firstDifference(c.state, dump.state));
    if (differences.every((d) => d !== null)) {
      const detail = expected.list.map((c, i) => `against ${c.name}: ${differences[i]}`).join('; ');
      fail(`the reopened database matches no expected state (${detail})`);
    }
  }
}

// Runs one iteration in its own directory; throws a CrashFailure that names what went wrong.
async function runIteration({ seed, iteration, generations, maxOps, keep }) {
  const iterationSeed = deriveSeed(seed, iteration);
  const rng = makeRng(iterationSeed);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tandrel-crash-'));
  const file = path.join(dir, 'graph.db');
  const options = chooseOptions(rng);
  const stats = { acknowledged: 0, inFlightApplied: 0, inFlightAbsent: 0, killedWhileOpening: 0 };
  let expected = null;
  let failed = false;
  try {
    for (let generation = 0; generation <= generations; generation += 1) {
      const last = generation === generations;
      const context = `seed ${seed} iteration ${iteration} generation ${generation} options ${JSON.stringify(options)}`;
      const config = { path: file, seed: deriveSeed(iterationSeed, generation), maxOps: last ? 0 : maxOps, options };
      let plan = null;
      if (!last) plan = rng.chance(0.2) ? { ms: rng.int(150) } : { acks: rng.int(maxOps + 1) };
      const run = await runChild(config, plan, rng);
      const error = run.lines.find((l) => l.t === 'error');
      if (error) throw new CrashFailure(`${context}: the workload reported: ${error.message}`);
      const state = run.lines[0];
      if (!state || state.t !== 'state') {
        // Killed before it had opened the database: what was expected is still expected.
        if (plan && plan.ms !== undefined && run.signal === 'SIGKILL') {
          stats.killedWhileOpening += 1;
          continue;
        }
        throw new CrashFailure(`${context}: the child reported no state (exit ${run.code}, signal ${run.signal}): ${run.stderr.slice(0, 2000)}`);
      }
      if (last ? run.code !== 0 : run.signal !== 'SIGKILL') {
        throw new CrashFailure(`${context}: the child ended with code ${run.code}, signal ${run.signal}: ${run.stderr.slice(0, 2000)}`);
      }
      checkOpened(state.dump, expected, context);
      if (expected && expected.inFlight) {
        const applied = firstDifference(expected.list[0].state, state.dump.state) !== null;
        if (applied) stats.inFlightApplied += 1;
        else stats.inFlightAbsent += 1;
      }
      if (last) break;
      expected = candidates(GraphModel.fromState(state.dump.state), run.lines);
      stats.acknowledged += run.lines.filter((l) => l.t === 'ack').length;
    }
  } catch (err) {
    failed = true;
    if (keep && err instanceof CrashFailure) err.message += ` (files kept in ${dir})`;
    throw err;
  } finally {
    if (!keep || !failed) fs.rmSync(dir, { recursive: true, force: true });
  }
  return stats;
}

function idsOf(op, kind) {
  if (!op) return [];
  if (op.kind === 'transaction') return op.ops.flatMap((inner) => idsOf(inner, kind));
  return op.kind === kind && !op.expectFailure && typeof op.id === 'number' ? [op.id] : [];
}

// Ids created by acknowledged steps only.
function ackedIds(lines, kind) {
  const ids = [];
  let inFlight = null;
  for (const line of lines) {
    if (line.t === 'intent') inFlight = line.op;
    if (line.t === 'ack') {
      ids.push(...idsOf(inFlight, kind));
      inFlight = null;
    }
  }
  return ids;
}

module.exports = { runIteration, CrashFailure };
