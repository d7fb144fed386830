'use strict';
// graphology in memory (no file, no durability): the upper bound for traversal speed in a
// Node.js process. Traversals use graphology-traversal, shortest paths the bidirectional
// unweighted search of graphology-shortest-path; the label + property lookup is a node scan,
// as graphology keeps no attribute index.
const fs = require('node:fs');
const path = require('node:path');
const { LABELS, EDGE_TYPES, cityName } = require('../data');

class GraphologySystem {
  constructor() {
    this.name = 'graphology';
    this.title = 'graphology (memory)';
    this.graphology = require('graphology');
    this.bfsFromNode = require('graphology-traversal').bfsFromNode;
    this.bidirectional = require('graphology-shortest-path/unweighted').bidirectional;
    this.graph = null;
    this.inMemory = true;
  }

  version() {
    // These packages do not export their package.json; it is read from beside their code.
    const v = (name) => {
      for (let dir = path.dirname(require.resolve(name)); dir !== path.dirname(dir); dir = path.dirname(dir)) {
        const file = path.join(dir, 'package.json');
        if (!fs.existsSync(file)) continue;
        const pkg = JSON.parse(fs.readFileSync(file, 'utf8'));
        if (pkg.name === name) return pkg.version;
      }
      return '?';
    };
    return `${v('graphology')} (traversal ${v('graphology-traversal')}, shortest-path ${v('graphology-shortest-path')})`;
  }

  files() {
    return [];
  }

  bulkLoad(dir, g) {
    const graph = new this.graphology.DirectedGraph();
    for (let i = 0; i < g.nodeCount; i++) {
      graph.addNode(i + 1, { label: LABELS[g.label[i]], city: cityName(g.city[i]), rank: g.rank[i] });
    }
    const { src, dst, type } = g;
    for (let i = 0; i < g.edgeCount; i++) graph.addEdge(src[i] + 1, dst[i] + 1, { type: EDGE_TYPES[type[i]] });
    this.graph = graph;
  }

  lookup(id) {
    const key = String(id);
    if (!this.graph.hasNode(key)) return null;
    return this.graph.getNodeAttributes(key).rank;
  }

  neighbors(id) {
    return this.graph.outNeighbors(String(id)).length;
  }

  twoHop(id) {
    const graph = this.graph;
    const start = String(id);
    const first = graph.outNeighbors(start);
    const excluded = new Set(first);
    excluded.add(start);
    const result = new Set();
    for (const h of first) {
      graph.forEachOutNeighbor(h, (w) => {
        if (!excluded.has(w)) result.add(w);
      });
    }
    return result.size;
  }

  threeHop(id) {
    let count = 0;
    this.bfsFromNode(
      this.graph,
      String(id),
      (node, attr, depth) => {
        if (depth === 3) count += 1;
        return depth >= 3;
      },
      { mode: 'outbound' },
    );
    return count;
  }

  bfs(id, maxDepth) {
    let count = 0;
    let depthSum = 0;
    this.bfsFromNode(
      this.graph,
      String(id),
      (node, attr, depth) => {
        count += 1;
        depthSum += depth;
        return depth >= maxDepth;
      },
      { mode: 'outbound' },
    );
    return { count, depthSum };
  }

  shortestPath(a, b) {
    const p = this.bidirectional(this.graph, String(a), String(b));
    return p === null ? null : p.map(Number);
  }

  labelProp(label, city) {
    return this.graph.filterNodes((key, attr) => attr.label === label && attr.city === city).length;
  }

  async release() {
    this.graph = null;
  }
}

module.exports = { GraphologySystem };
