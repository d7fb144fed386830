'use strict';
// Tandrel in its fixed durable configuration: `new TandrelDB(path)` with no options (every
// commit synced, page checksums, memory-mapped reads).
const path = require('node:path');
const { LABELS, EDGE_TYPES, cityName } = require('../data');
const { releaseGarbage } = require('../util');

function loadAddon() {
  return require(path.join(__dirname, '..', '..', '..', 'packages', 'nodejs'));
}

function nodeProperties(g, i) {
  return {
    city: { type: 'string', value: cityName(g.city[i]) },
    rank: { type: 'int', value: g.rank[i] },
  };
}

class TandrelSystem {
  constructor() {
    this.name = 'tandrel';
    this.title = 'Tandrel';
    this.addon = loadAddon();
    this.db = null;
  }

  version() {
    return require(path.join(__dirname, '..', '..', '..', 'package.json')).version;
  }

  files(dir) {
    return [path.join(dir, 'graph.tdb'), path.join(dir, 'graph.tdb.wal')];
  }

  openCommits(dir) {
    this.db = new this.addon.TandrelDB(path.join(dir, 'commits.tdb'));
    this.commitsPath = path.join(dir, 'commits.tdb');
    this.walBefore = this.db.getMetrics().walBytesWritten;
  }

  commitOne(g, i) {
    this.db.addNode([LABELS[g.label[i]]], nodeProperties(g, i));
  }

  // Log bytes one commit appended, for the raw append + sync baseline.
  bytesPerCommit(commits) {
    return (this.db.getMetrics().walBytesWritten - this.walBefore) / commits;
  }

  async closeCommits() {
    this.db = null;
    await releaseGarbage();
  }

  // The load runs in one transaction with the default options, as the reads do: pages that do
  // not fit the page cache go to the log before the commit.
  bulkLoad(dir, g) {
    this.path = path.join(dir, 'graph.tdb');
    this.db = new this.addon.TandrelDB(this.path);
    let tx = this.db.beginTransaction();
    // The label + property lookup is served by property indexes, as the other stores get theirs.
    // Made inside the load's transaction before the nodes, Tandrel's fastest order: each new node
    // enters them as it is added, and the index set commits with the graph (SQLite's fastest
    // order is the other way round, its indexes built after the rows).
    for (const label of LABELS) this.db.createPropertyIndex(label, 'city');
    for (let i = 0; i < g.nodeCount; i++) {
      const id = tx.addNode([LABELS[g.label[i]]], nodeProperties(g, i));
      if (id !== i + 1) throw new Error(`Tandrel handed out node id ${id} for node ${i + 1}`);
    }
    const { src, dst, type } = g;
    for (let i = 0; i < g.edgeCount; i++) tx.addEdge(src[i] + 1, dst[i] + 1, EDGE_TYPES[type[i]]);
    tx.commit();
    tx = null;
  }

  // A clean shutdown: copy the log into the file, then let the engine go (there is no close).
  async close() {
    this.db.checkpoint();
    this.db = null;
    await releaseGarbage();
  }

  reopen() {
    this.db = new this.addon.TandrelDB(this.path);
    const metrics = this.db.getMetrics();
    // A handle that still counts the load's commit shares the engine that was never released.
    if (metrics.transactionsCommitted !== 0) throw new Error('Tandrel engine was not released before reopen');
    this.db.getNode(1);
  }

  lookup(id) {
    const node = this.db.getNode(id);
    return node === null ? null : node.properties.rank.value;
  }

  neighbors(id) {
    return this.db.getNeighbors(id).length;
  }

  twoHop(id) {
    return this.db.getNeighborsTwoHops(id).length;
  }

  // The exact distance-3 set is the last level of a depth-3 traversal (the engine's own
  // three-hop call marks nodes depth-first, so its set depends on neighbour order).
  threeHop(id) {
    const levels = this.db.bfsTraversal(id, 3);
    let count = 0;
    for (let k = levels.length - 1; k >= 0 && levels[k].depth === 3; k--) count += 1;
    return count;
  }

  bfs(id, depth) {
    const levels = this.db.bfsTraversal(id, depth);
    let depthSum = 0;
    for (const r of levels) depthSum += r.depth;
    return { count: levels.length, depthSum };
  }

  shortestPath(a, b) {
    return this.db.shortestPath(a, b);
  }

  labelProp(label, city) {
    return this.db.query().startFromProperty(label, 'city', city).getIds().nodeIds.length;
  }

  async release() {
    this.db = null;
    await releaseGarbage();
  }
}

module.exports = { TandrelSystem };
