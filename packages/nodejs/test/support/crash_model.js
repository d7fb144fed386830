'use strict';
// The expected graph of the crash test: a plain model that applies the operations a workload
// reports, a canonical dump of what a database really holds, and the comparison of the two.
// The workload child uses the same model to pick its targets, so both sides agree on what an
// operation means.

// A small seeded generator (mulberry32): the same seed gives the same workload.
function makeRng(seed) {
  let state = seed >>> 0;
  const next = () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return {
    next,
    int: (n) => Math.floor(next() * n),
    chance: (p) => next() < p,
    pick: (list) => list[Math.floor(next() * list.length)],
  };
}

// Mixes a base seed with small numbers (iteration, generation) into a new 32-bit seed.
function deriveSeed(...parts) {
  let h = 0x811c9dc5;
  for (const part of parts) {
    h = Math.imul(h ^ (part >>> 0), 0x01000193) >>> 0;
    h = Math.imul(h ^ (h >>> 13), 0x5bd1e995) >>> 0;
  }
  return h >>> 0;
}

function sortedProperties(properties) {
  const out = {};
  for (const key of Object.keys(properties).sort()) {
    const { type, value } = properties[key];
    out[key] = { type, value };
  }
  return out;
}

class GraphModel {
  constructor() {
    this.nodes = new Map(); // id -> { labels, properties }
    this.edges = new Map(); // id -> { source, target, type, properties }
    this.indexes = new Set(); // JSON of [label, key] of every property index
  }

  static fromState(state) {
    const model = new GraphModel();
    for (const n of state.nodes) model.nodes.set(n.id, { labels: [...n.labels], properties: { ...n.properties } });
    for (const e of state.edges) {
      model.edges.set(e.id, { source: e.source, target: e.target, type: e.type, properties: { ...e.properties } });
    }
    for (const pair of state.indexes) model.indexes.add(JSON.stringify(pair));
    return model;
  }

  clone() {
    return GraphModel.fromState(this.state());
  }

  nodeIds() {
    return [...this.nodes.keys()];
  }

  edgeIds() {
    return [...this.edges.keys()];
  }

  // Applies one reported operation. An operation that was expected to fail changes nothing.
  apply(op) {
    if (op.expectFailure) return;
    switch (op.kind) {
      case 'addNode':
        this.nodes.set(op.id, { labels: [...op.labels], properties: { ...op.properties } });
        break;
      case 'addEdge':
        this.edges.set(op.id, { source: op.source, target: op.target, type: op.type, properties: { ...op.properties } });
        break;
      case 'setNodeProperty':
        this.nodes.get(op.id).properties[op.key] = op.value;
        break;
      case 'removeNodeProperty':
        delete this.nodes.get(op.id).properties[op.key];
        break;
      case 'deleteNode':
        for (const [id, e] of this.edges) {
          if (e.source === op.id || e.target === op.id) this.edges.delete(id);
        }
        this.nodes.delete(op.id);
        break;
      case 'deleteEdge':
        this.edges.delete(op.id);
        break;
      case 'createPropertyIndex':
        this.indexes.add(JSON.stringify([op.label, op.key]));
        break;
      case 'dropPropertyIndex':
        this.indexes.delete(JSON.stringify([op.label, op.key]));
        break;
      case 'transaction':
        for (const inner of op.ops) this.apply(inner);
        break;
      case 'checkpoint':
      case 'flush':
        break;
      default:
        throw new Error(`unknown operation kind ${op.kind}`);
    }
  }

  // The canonical form: nodes and edges ascending by id, property keys sorted, index pairs
  // sorted.
  state() {
    const nodes = [...this.nodes.entries()]
      .sort((a, b) => a[0] - b[0])
      .map(([id, n]) => ({ id, labels: [...n.labels], properties: sortedProperties(n.properties) }));
    const edges = [...this.edges.entries()]
      .sort((a, b) => a[0] - b[0])
      .map(([id, e]) => ({ id, source: e.source, target: e.target, type: e.type, properties: sortedProperties(e.properties) }));
    const indexes = [...this.indexes].sort().map((text) => JSON.parse(text));
    return { nodes, edges, indexes };
  }
}

// Reads everything a database holds in the canonical form, and checks the derived views (label
// lookups, incoming chains, counts) against the records on the way. `problems` lists every
// disagreement; a sound database has none.
function dumpDatabase(db) {
  const problems = [];
  const nodes = [];
  const edges = new Map();
  const incoming = new Map();
  const ids = db.getAllNodeIdsOrdered();
  for (const id of ids) {
    const node = db.getNode(id);
    if (node === null) {
      problems.push(`node ${id} is listed in id order but cannot be read`);
      continue;
    }
    nodes.push({ id, labels: node.labels, properties: sortedProperties(node.properties) });
    for (const edgeId of db.getOutgoingEdges(id)) {
      const edge = db.getEdge(edgeId);
      if (edge.sourceNodeId !== id) problems.push(`edge ${edgeId} is on the outgoing chain of ${id} but starts at ${edge.sourceNodeId}`);
      if (edges.has(edgeId)) problems.push(`edge ${edgeId} appears twice on outgoing chains`);
      edges.set(edgeId, {
        id: edgeId,
        source: edge.sourceNodeId,
        target: edge.targetNodeId,
        type: edge.typeName,
        properties: sortedProperties(edge.properties),
      });
    }
    incoming.set(id, db.getIncomingEdges(id).slice().sort((a, b) => a - b));
  }
  const edgeList = [...edges.values()].sort((a, b) => a.id - b.id);
  for (const id of ids) {
    const expected = edgeList.filter((e) => e.target === id).map((e) => e.id);
    const actual = incoming.get(id) || [];
    if (JSON.stringify(expected) !== JSON.stringify(actual)) {
      problems.push(`incoming chain of node ${id} is [${actual}] but the edges ending there are [${expected}]`);
    }
  }
  if (db.getTotalEdgeCount() !== edgeList.length) {
    problems.push(`getTotalEdgeCount() is ${db.getTotalEdgeCount()} but the chains hold ${edgeList.length} edges`);
  }
  if (db.getTotalNodeCount() !== nodes.length) {
    problems.push(`getTotalNodeCount() is ${db.getTotalNodeCount()} but ${nodes.length} nodes were read`);
  }
  const byLabel = new Map();
  for (const n of nodes) for (const label of n.labels) byLabel.set(label, [...(byLabel.get(label) || []), n.id]);
  const counts = db.countNodesByLabel();
  const labels = new Set([...byLabel.keys(), ...Object.keys(counts)]);
  for (const label of labels) {
    const expected = byLabel.get(label) || [];
    const actual = db.getNodesByLabel(label);
    if (JSON.stringify(expected) !== JSON.stringify(actual) || (counts[label] || 0) !== expected.length) {
      problems.push(`label ${label}: lookup gives [${actual}] (count ${counts[label]}) but the records give [${expected}]`);
    }
  }
  const indexes = db
    .listPropertyIndexes()
    .map(({ label, key }) => JSON.stringify([label, key]))
    .sort()
    .map((text) => JSON.parse(text));
  // A lookup by an indexed property finds exactly the nodes whose records hold that value.
  for (const [label, key] of indexes) {
    const values = new Set(nodes.filter((n) => n.labels.includes(label) && n.properties[key]?.type === 'string').map((n) => n.properties[key].value));
    for (const value of values) {
      const expected = nodes.filter((n) => n.labels.includes(label) && n.properties[key]?.type === 'string' && n.properties[key].value === value).map((n) => n.id);
      const found = db.query().startFromProperty(label, key, value).getIds().nodeIds.slice().sort((x, y) => x - y);
      if (JSON.stringify(found) !== JSON.stringify(expected)) {
        problems.push(`index (${label}, ${key}) finds [${found}] for ${JSON.stringify(value).slice(0, 40)}, the records give [${expected}]`);
      }
    }
  }
  const header = db.getHeader();
  const integrity = db.verifyIntegrity({ maxErrors: 0 });
  return { state: { nodes, edges: edgeList, indexes }, header, integrity, problems };
}

// The first difference between two canonical states, or null when they are equal.
function firstDifference(expected, actual) {
  const describe = (list) => new Map(list.map((x) => [x.id, JSON.stringify(x)]));
  for (const [what, key] of [
    ['node', 'nodes'],
    ['edge', 'edges'],
  ]) {
    const want = describe(expected[key]);
    const have = describe(actual[key]);
    for (const [id, text] of want) {
      if (!have.has(id)) return `${what} ${id} is missing (expected ${text})`;
      if (have.get(id) !== text) return `${what} ${id} differs: expected ${text}, found ${have.get(id)}`;
    }
    for (const [id, text] of have) {
      if (!want.has(id)) return `unexpected ${what} ${id}: ${text}`;
    }
  }
  if (JSON.stringify(expected.indexes) !== JSON.stringify(actual.indexes)) {
    return `property indexes are ${JSON.stringify(actual.indexes)}, expected ${JSON.stringify(expected.indexes)}`;
  }
  return null;
}

module.exports = { makeRng, deriveSeed, GraphModel, dumpDatabase, firstDifference };
