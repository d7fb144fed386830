'use strict';
// The read workloads: what each asks, how its samples are drawn, the reference answer, and how a
// store's answer is compared with it (a count, so no store wins by returning less).
const { LABELS, CITY_COUNT, cityName } = require('./data');

function sameNumber(a, b) {
  return a === b;
}

const READ_WORKLOADS = [
  {
    key: 'lookup',
    title: 'Point lookup by id',
    unit: 'lookups',
    // Long enough that a store's first, colder passes are not the whole figure.
    timed: 200000,
    verify: 500,
    draw: (rng, g) => ({ id: 1 + rng.int(g.nodeCount) }),
    run: (s, x) => s.lookup(x.id),
    expect: (ref, x) => ref.g.rank[x.id - 1],
    same: sameNumber,
    show: (x) => `node ${x.id}`,
  },
  {
    key: 'neighbors',
    title: 'Outgoing neighbours',
    unit: 'queries',
    timed: 200000,
    verify: 500,
    draw: (rng, g) => ({ id: 1 + rng.int(g.nodeCount) }),
    run: (s, x) => s.neighbors(x.id),
    expect: (ref, x) => ref.outDegree(x.id - 1),
    same: sameNumber,
    show: (x) => `node ${x.id}`,
  },
  {
    key: 'twoHop',
    title: '2-hop neighbourhood',
    unit: 'queries',
    timed: 5000,
    verify: 100,
    draw: (rng, g) => ({ id: 1 + rng.int(g.nodeCount) }),
    run: (s, x) => s.twoHop(x.id),
    expect: (ref, x) => ref.atDistance(x.id - 1, 2),
    same: sameNumber,
    show: (x) => `node ${x.id}`,
  },
  {
    key: 'threeHop',
    title: '3-hop neighbourhood',
    unit: 'queries',
    timed: 2000,
    verify: 50,
    draw: (rng, g) => ({ id: 1 + rng.int(g.nodeCount) }),
    run: (s, x) => s.threeHop(x.id),
    expect: (ref, x) => ref.atDistance(x.id - 1, 3),
    same: sameNumber,
    show: (x) => `node ${x.id}`,
  },
  {
    key: 'bfs',
    title: 'BFS to depth 3',
    unit: 'traversals',
    timed: 2000,
    verify: 50,
    draw: (rng, g) => ({ id: 1 + rng.int(g.nodeCount) }),
    run: (s, x) => s.bfs(x.id, 3),
    expect: (ref, x) => ref.bfsSummary(x.id - 1, 3),
    same: (a, b) => a !== null && a.count === b.count && a.depthSum === b.depthSum,
    show: (x) => `node ${x.id}`,
  },
  {
    key: 'shortestPath',
    title: 'Shortest path',
    unit: 'paths',
    timed: 500,
    verify: 20,
    draw: (rng, g) => ({ a: 1 + rng.int(g.nodeCount), b: 1 + rng.int(g.nodeCount) }),
    // The length is what every store must agree on (several paths may be shortest); the hops
    // of a returned path are checked against the graph in the verification pass.
    run: (s, x) => s.shortestPath(x.a, x.b),
    expect: (ref, x) => ref.pathLength(x.a - 1, x.b - 1),
    same: (p, len) => (p === null ? 0 : p.length) === len,
    valid: (ref, x, p) => {
      if (p === null) return true;
      if (p[0] !== x.a || p[p.length - 1] !== x.b) return false;
      for (let k = 1; k < p.length; k++) if (!ref.hasEdge(p[k - 1] - 1, p[k] - 1)) return false;
      return true;
    },
    show: (x) => `${x.a} -> ${x.b}`,
  },
  {
    key: 'labelProp',
    title: 'Label + property lookup',
    unit: 'lookups',
    timed: 5000,
    verify: 100,
    draw: (rng) => {
      const label = rng.int(LABELS.length);
      const city = rng.int(CITY_COUNT);
      return { label: LABELS[label], labelIndex: label, city: cityName(city), cityIndex: city };
    },
    run: (s, x) => s.labelProp(x.label, x.city),
    expect: (ref, x) => ref.labelCityCount(x.labelIndex, x.cityIndex),
    same: sameNumber,
    show: (x) => `${x.label} / ${x.city}`,
  },
];

module.exports = { READ_WORKLOADS };
