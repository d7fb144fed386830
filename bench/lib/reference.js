'use strict';
// Plain answers computed from the generated arrays: what every store must return before its
// timing counts. Node indexes are 0-based here; the stores see id = index + 1.

function buildOutAdjacency(g) {
  const n = g.nodeCount;
  const offsets = new Uint32Array(n + 1);
  for (let i = 0; i < g.edgeCount; i++) offsets[g.src[i] + 1] += 1;
  for (let i = 0; i < n; i++) offsets[i + 1] += offsets[i];
  const fill = offsets.slice(0, n);
  const targets = new Uint32Array(g.edgeCount);
  for (let i = 0; i < g.edgeCount; i++) targets[fill[g.src[i]]++] = g.dst[i];
  return { offsets, targets };
}

class Reference {
  constructor(g) {
    this.g = g;
    this.adj = buildOutAdjacency(g);
    this.stamp = new Uint32Array(g.nodeCount);
    this.dist = new Uint32Array(g.nodeCount);
    this.epoch = 0;
    this.queue = new Uint32Array(g.nodeCount);
    this.byLabelCity = new Map();
    for (let i = 0; i < g.nodeCount; i++) {
      const key = g.label[i] * 65536 + g.city[i];
      this.byLabelCity.set(key, (this.byLabelCity.get(key) || 0) + 1);
    }
  }

  outDegree(i) {
    return this.adj.offsets[i + 1] - this.adj.offsets[i];
  }

  hasEdge(a, b) {
    const { offsets, targets } = this.adj;
    for (let k = offsets[a]; k < offsets[a + 1]; k++) if (targets[k] === b) return true;
    return false;
  }

  // Breadth-first distances from `start` up to `maxDepth` (Infinity for all), stopping early
  // when `stopAt` is reached. Returns the number of nodes reached; `dist` and `stamp` hold the
  // levels of this epoch.
  bfs(start, maxDepth, stopAt = -1) {
    const { offsets, targets } = this.adj;
    const epoch = ++this.epoch;
    const { stamp, dist, queue } = this;
    let head = 0;
    let tail = 0;
    stamp[start] = epoch;
    dist[start] = 0;
    queue[tail++] = start;
    while (head < tail) {
      const v = queue[head++];
      const d = dist[v];
      if (v === stopAt) break;
      if (d >= maxDepth) continue;
      for (let k = offsets[v]; k < offsets[v + 1]; k++) {
        const w = targets[k];
        if (stamp[w] === epoch) continue;
        stamp[w] = epoch;
        dist[w] = d + 1;
        queue[tail++] = w;
      }
    }
    return tail;
  }

  // Nodes at outgoing distance exactly `depth`.
  atDistance(start, depth) {
    const reached = this.bfs(start, depth);
    let count = 0;
    for (let k = 0; k < reached; k++) if (this.dist[this.queue[k]] === depth) count += 1;
    return count;
  }

  // { count, depthSum } of a breadth-first traversal to `depth`, start included.
  bfsSummary(start, depth) {
    const reached = this.bfs(start, depth);
    let depthSum = 0;
    for (let k = 0; k < reached; k++) depthSum += this.dist[this.queue[k]];
    return { count: reached, depthSum };
  }

  // Nodes on a shortest path from a to b, both included; 0 when b is unreachable.
  pathLength(a, b) {
    if (a === b) return 1;
    this.bfs(a, Infinity, b);
    return this.stamp[b] === this.epoch ? this.dist[b] + 1 : 0;
  }

  labelCityCount(label, city) {
    return this.byLabelCity.get(label * 65536 + city) || 0;
  }
}

module.exports = { Reference, buildOutAdjacency };
