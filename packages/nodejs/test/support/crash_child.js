'use strict';
// The workload process of the crash test. It opens the database, reports what it holds, then
// runs a seeded random workload and reports over stdout (a pipe, written synchronously) one
// JSON line per step:
//   {t:'state', dump}      what the database held when it was opened (before any write)
//   {t:'intent', op}       the operation about to be made durable (ids it will create included)
//   {t:'ack', ok}          that operation returned: it is committed, or failed as expected
//   {t:'rolledBack'}       a transaction was rolled back (and the database matched the model)
//   {t:'done'}             the whole workload ran; the process then idles until it is killed
//   {t:'error', message}   the workload saw something wrong; the process exits with status 1
// Usage: node crash_child.js '{"path":..., "seed":..., "maxOps":..., "options":{...}}'
// With maxOps 0 the process only reports the state and exits.

const path = require('node:path');
const { TandrelDB } = require(path.join(__dirname, '..', '..', 'index.js'));
const { makeRng, GraphModel, dumpDatabase, firstDifference } = require('./crash_model');

const config = JSON.parse(process.argv[2]);
const rng = makeRng(config.seed);

function emit(line) {
  process.stdout.write(`${JSON.stringify(line)}\n`);
}

function die(message) {
  emit({ t: 'error', message });
  process.exit(1);
}

const LABELS = ['Person', 'File', 'Dir', 'T'];
const KEYS = ['name', 'age', 'w', 'blob', 'flag'];
const EDGE_TYPES = ['LINKS', 'CONTAINS', 'REF'];
const TEXT = Array.from('abcdefghijklmnopqrstuvwxyz0123456789 -é漢\u{1F600}');
// Larger than a page: the record cannot be placed, so the write must fail and leave nothing.
const HUGE = 'h'.repeat(9000);

function text(length) {
  let s = '';
  for (let i = 0; i < length; i += 1) s += TEXT[rng.int(TEXT.length)];
  return s;
}

function value() {
  switch (rng.int(5)) {
    case 0:
      return { type: 'int', value: rng.pick([0, -1, 1, 4294967295, -2147483648, rng.int(100000) - 50000]) };
    case 1:
      return { type: 'float', value: rng.pick([0.5, -1e300, 3, (rng.next() - 0.5) * 1e6]) };
    case 2:
      return { type: 'bool', value: rng.chance(0.5) };
    case 3:
      // Now and then long enough to move a record to another page.
      return { type: 'string', value: text(rng.chance(0.1) ? 500 + rng.int(2500) : rng.int(40)) };
    default:
      return { type: 'bytes', value: Array.from({ length: rng.int(20) }, () => rng.int(256)) };
  }
}

function properties(max) {
  const out = {};
  const n = rng.int(max + 1);
  for (let i = 0; i < n; i += 1) out[rng.pick(KEYS)] = value();
  return out;
}

function labels() {
  const chosen = [];
  const n = rng.int(3);
  for (let i = 0; i < n; i += 1) {
    const label = rng.pick(LABELS);
    if (!chosen.includes(label)) chosen.push(label);
  }
  return chosen;
}

// An id that names nothing: 0, one far beyond any id given out, or one that was deleted.
function missingId(model, gone) {
  const choices = [0, 1e12];
  for (const id of gone) if (!model.nodes.has(id) && !model.edges.has(id)) choices.push(id);
  return rng.pick(choices);
}

// One write on `model` (the state the write sees). Writes that cannot succeed are marked
// `expectFailure`; ids created are filled in by `perform`.
function chooseWrite(model, gone) {
  const nodes = model.nodeIds();
  const edges = model.edgeIds();
  const roll = rng.int(100);
  if (roll < 4) {
    const missing = missingId(model, gone);
    switch (rng.int(6)) {
      case 0:
        return { kind: 'deleteNode', id: missing, expectFailure: true };
      case 1:
        return { kind: 'deleteEdge', id: missing, expectFailure: true };
      case 2:
        if (nodes.length > 0) return { kind: 'addEdge', source: rng.pick(nodes), target: missing, type: 'REF', properties: {}, expectFailure: true };
        return { kind: 'setNodeProperty', id: missing, key: 'name', value: value(), expectFailure: true };
      case 3:
        if (nodes.length > 0) {
          return { kind: 'setNodeProperty', id: rng.pick(nodes), key: 'blob', value: { type: 'string', value: HUGE }, expectFailure: true };
        }
        return { kind: 'addNode', labels: [HUGE], properties: {}, expectFailure: true };
      case 4:
        return { kind: 'addNode', labels: ['T'], properties: { blob: { type: 'string', value: HUGE } }, expectFailure: true };
      default:
        return { kind: 'removeNodeProperty', id: missing, key: 'name', expectFailure: true };
    }
  }
  if (roll < 6) {
    const label = rng.pick(LABELS);
    const key = rng.pick(KEYS);
    if (model.indexes.has(JSON.stringify([label, key])) || rng.chance(0.2)) {
      return { kind: 'dropPropertyIndex', label, key, expectFailure: !model.indexes.has(JSON.stringify([label, key])) };
    }
    return { kind: 'createPropertyIndex', label, key };
  }
  if (roll < 35 || nodes.length < 2) return { kind: 'addNode', labels: labels(), properties: properties(3) };
  if (roll < 60) {
    return { kind: 'addEdge', source: rng.pick(nodes), target: rng.pick(nodes), type: rng.pick(EDGE_TYPES), properties: properties(2) };
  }
  if (roll < 75) return { kind: 'setNodeProperty', id: rng.pick(nodes), key: rng.pick(KEYS), value: value() };
  if (roll < 83) return { kind: 'removeNodeProperty', id: rng.pick(nodes), key: rng.pick(KEYS) };
  if (roll < 90 || edges.length === 0) return { kind: 'deleteNode', id: rng.pick(nodes) };
  return { kind: 'deleteEdge', id: rng.pick(edges) };
}

// Runs `op` on `target` (the database or a transaction). Self-committing creations know their
// id before the call: ids come from the header counters, one per creation.
function perform(target, op, db) {
  try {
    switch (op.kind) {
      case 'addNode': {
        const expected = db.getHeader().nextNodeId;
        const id = target.addNode(op.labels, op.properties);
        if (!op.expectFailure && id !== expected) die(`addNode returned ${id}, the header promised ${expected}`);
        op.id = id;
        break;
      }
      case 'addEdge': {
        const expected = db.getHeader().nextEdgeId;
        const id = target.addEdge(op.source, op.target, op.type, op.properties);
        if (!op.expectFailure && id !== expected) die(`addEdge returned ${id}, the header promised ${expected}`);
        op.id = id;
        break;
      }
      case 'setNodeProperty':
        target.setNodeProperty(op.id, op.key, op.value);
        break;
      case 'removeNodeProperty':
        target.removeNodeProperty(op.id, op.key);
        break;
      case 'deleteNode':
        target.deleteNode(op.id);
        break;
      case 'deleteEdge':
        target.deleteEdge(op.id);
        break;
      case 'createPropertyIndex':
        db.createPropertyIndex(op.label, op.key);
        break;
      case 'dropPropertyIndex':
        db.dropPropertyIndex(op.label, op.key);
        break;
      default:
        die(`cannot perform ${op.kind}`);
    }
  } catch (err) {
    if (op.expectFailure) return;
    die(`${op.kind} failed: ${err.message}`);
  }
  if (op.expectFailure) die(`${op.kind} ${JSON.stringify(op).slice(0, 200)} succeeded but should have failed`);
}

// A self-committing creation's id is announced with its intent, so the id is predicted here.
function announceSelfCommitting(op, db) {
  const announced = { ...op };
  if (!op.expectFailure && op.kind === 'addNode') announced.id = db.getHeader().nextNodeId;
  if (!op.expectFailure && op.kind === 'addEdge') announced.id = db.getHeader().nextEdgeId;
  return announced;
}

function checkMatches(db, model, when) {
  const dump = dumpDatabase(db);
  const difference = firstDifference(model.state(), dump.state);
  if (difference) die(`${when}: ${difference}`);
  if (dump.problems.length > 0) die(`${when}: ${dump.problems[0]}`);
}

function main() {
  const db = new TandrelDB(config.path, config.options || null);
  const opened = dumpDatabase(db);
  emit({ t: 'state', dump: opened });
  if (config.maxOps === 0) process.exit(0);

  const model = GraphModel.fromState(opened.state);
  const gone = [];
  const forget = (op) => {
    if (!op.expectFailure && (op.kind === 'deleteNode' || op.kind === 'deleteEdge')) gone.push(op.id);
  };

  for (let step = 0; step < config.maxOps; step += 1) {
    const roll = rng.int(100);
    if (roll < 5) {
      const op = { kind: rng.chance(0.8) ? 'checkpoint' : 'flush' };
      emit({ t: 'intent', op });
      if (op.kind === 'checkpoint') db.checkpoint();
      else db.flush();
      emit({ t: 'ack', ok: true });
    } else if (roll < 25) {
      // An explicit transaction of a few writes; committed or rolled back.
      const tx = db.beginTransaction();
      const draft = model.clone();
      const ops = [];
      const count = 1 + rng.int(5);
      for (let i = 0; i < count; i += 1) {
        const op = chooseWrite(draft, gone);
        perform(tx, op, db);
        draft.apply(op);
        ops.push(op);
      }
      if (rng.chance(0.7)) {
        const op = { kind: 'transaction', ops };
        emit({ t: 'intent', op });
        tx.commit();
        emit({ t: 'ack', ok: true });
        model.apply(op);
        ops.forEach(forget);
      } else {
        tx.rollback();
        checkMatches(db, model, 'after a rollback');
        emit({ t: 'rolledBack' });
      }
    } else {
      const op = chooseWrite(model, gone);
      emit({ t: 'intent', op: announceSelfCommitting(op, db) });
      perform(db, op, db);
      emit({ t: 'ack', ok: !op.expectFailure });
      model.apply(op);
      forget(op);
    }
  }
  checkMatches(db, model, 'at the end of the workload');
  emit({ t: 'done' });
  // Idle until the parent kills the process.
  setInterval(() => {}, 1 << 30);
}

try {
  main();
} catch (err) {
  die(`unexpected: ${err && err.stack ? err.stack : err}`);
}
