'use strict';
// The generated graph every system loads: seeded, so two runs (and every system in one run) see
// the same nodes, edges and query samples.
//
// Out-degrees follow a power law (Chung-Lu style weights over a shuffled order of the nodes);
// targets are drawn from a milder, independent power law, so a hub of outgoing edges is not
// also a hub of incoming ones and three-hop neighbourhoods stay in the thousands, not the whole
// graph. No self-loops and no parallel edges: every store then agrees on what a neighbour list
// holds without any de-duplication rule of its own.

const LABELS = ['Person', 'Company', 'Place'];
const LABEL_WEIGHTS = [0.6, 0.25, 0.15];
const EDGE_TYPES = ['KNOWS', 'LIKES', 'FOLLOWS', 'WORKS_AT'];
const CITY_COUNT = 200;

// sfc32: small, fast and good enough for benchmark data; seeded through splitmix32.
function makeRng(seed) {
  let s = seed >>> 0;
  const split = () => {
    s = (s + 0x9e3779b9) >>> 0;
    let z = s;
    z = Math.imul(z ^ (z >>> 16), 0x85ebca6b) >>> 0;
    z = Math.imul(z ^ (z >>> 13), 0xc2b2ae35) >>> 0;
    return (z ^ (z >>> 16)) >>> 0;
  };
  let a = split();
  let b = split();
  let c = split();
  let d = split();
  const next = () => {
    const t = (((a + b) >>> 0) + d) >>> 0;
    d = (d + 1) >>> 0;
    a = b ^ (b >>> 9);
    b = (c + (c << 3)) >>> 0;
    c = (c << 21) | (c >>> 11);
    c = (c + t) >>> 0;
    return t >>> 0;
  };
  for (let i = 0; i < 12; i++) next();
  return {
    u32: next,
    // Uniform in [0, 1).
    float: () => next() / 4294967296,
    // Uniform integer in [0, n).
    int: (n) => Math.floor((next() / 4294967296) * n),
  };
}

function shuffledOrder(n, rng) {
  const order = new Uint32Array(n);
  for (let i = 0; i < n; i++) order[i] = i;
  for (let i = n - 1; i > 0; i--) {
    const j = rng.int(i + 1);
    const t = order[i];
    order[i] = order[j];
    order[j] = t;
  }
  return order;
}

// Cumulative weights w(rank) = (rank + offset)^-exponent over nodes in a shuffled order, for
// sampling a node in proportion to its weight by binary search.
function powerLawSampler(n, exponent, offset, rng) {
  const order = shuffledOrder(n, rng);
  const cumulative = new Float64Array(n);
  let total = 0;
  for (let r = 0; r < n; r++) {
    total += Math.pow(r + offset, -exponent);
    cumulative[r] = total;
  }
  return () => {
    const x = rng.float() * total;
    let lo = 0;
    let hi = n - 1;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (cumulative[mid] < x) lo = mid + 1;
      else hi = mid;
    }
    return order[lo];
  };
}

function pickWeighted(weights, x) {
  let acc = 0;
  for (let i = 0; i < weights.length; i++) {
    acc += weights[i];
    if (x < acc) return i;
  }
  return weights.length - 1;
}

// Nodes are 0-based here; every store names node i by the id i + 1 (the ids Tandrel hands out
// to a fresh file, and explicit keys elsewhere).
function generateGraph({ nodes, edges, seed }) {
  if (edges > nodes * (nodes - 1) * 0.5) throw new Error('too many edges for a simple graph');
  const rng = makeRng(seed);
  const label = new Uint8Array(nodes);
  const city = new Uint16Array(nodes);
  const rank = new Int32Array(nodes);
  for (let i = 0; i < nodes; i++) {
    label[i] = pickWeighted(LABEL_WEIGHTS, rng.float());
    city[i] = rng.int(CITY_COUNT);
    rank[i] = rng.int(1000000);
  }

  // Out-degrees: a multinomial draw of every edge's source from a power law (exponent 0.7 of the
  // rank is a degree exponent of about 2.4), capped so each source can find distinct targets.
  const pickSource = powerLawSampler(nodes, 0.7, 1, rng);
  const degree = new Uint32Array(nodes);
  const cap = Math.max(1, Math.floor((nodes - 1) / 2));
  let placed = 0;
  while (placed < edges) {
    const s = pickSource();
    if (degree[s] >= cap) continue;
    degree[s] += 1;
    placed += 1;
  }

  const pickTarget = powerLawSampler(nodes, 0.4, 10, rng);
  const src = new Uint32Array(edges);
  const dst = new Uint32Array(edges);
  const type = new Uint8Array(edges);
  let e = 0;
  const seen = new Set();
  for (let s = 0; s < nodes; s++) {
    const d = degree[s];
    if (d === 0) continue;
    seen.clear();
    // A source with a degree near the cap would wait long for the power law to hand out its
    // last distinct targets; past half of the nodes it takes uniform ones.
    const uniform = d > nodes / 8;
    while (seen.size < d) {
      const t = uniform ? rng.int(nodes) : pickTarget();
      if (t === s || seen.has(t)) continue;
      seen.add(t);
      src[e] = s;
      dst[e] = t;
      type[e] = rng.int(EDGE_TYPES.length);
      e += 1;
    }
  }

  // Insertion order is random, as in a graph that grew over time: no store gets its adjacency
  // lists laid out contiguously for free.
  const order = shuffledOrder(edges, rng);
  const srcShuffled = new Uint32Array(edges);
  const dstShuffled = new Uint32Array(edges);
  const typeShuffled = new Uint8Array(edges);
  for (let i = 0; i < edges; i++) {
    srcShuffled[i] = src[order[i]];
    dstShuffled[i] = dst[order[i]];
    typeShuffled[i] = type[order[i]];
  }
  return {
    nodeCount: nodes,
    edgeCount: edges,
    seed,
    label,
    city,
    rank,
    src: srcShuffled,
    dst: dstShuffled,
    type: typeShuffled,
  };
}

function cityName(index) {
  return `city-${index}`;
}

function nodeName(index) {
  return `node-${index + 1}`;
}

module.exports = { LABELS, EDGE_TYPES, CITY_COUNT, makeRng, generateGraph, cityName, nodeName };
