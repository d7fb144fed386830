'use strict';
// better-sqlite3 with an adjacency schema, WAL journal and synchronous=FULL (commits are also
// measured with NORMAL). Queries are prepared statements; the fixed-depth traversals are
// recursive CTEs; the shortest path is a breadth-first search driven from JavaScript over the
// prepared neighbour query (a CTE cannot stop at the target, so it would explore every walk up
// to a depth bound instead).
const path = require('node:path');
const { LABELS, EDGE_TYPES, cityName } = require('../data');

const SCHEMA = `
CREATE TABLE nodes(id INTEGER PRIMARY KEY, labels TEXT, props TEXT);
CREATE TABLE edges(id INTEGER PRIMARY KEY, src INTEGER, dst INTEGER, type TEXT, props TEXT);
`;
const INDEXES = `
CREATE INDEX edges_src_type ON edges(src, type);
CREATE INDEX edges_dst_type ON edges(dst, type);
CREATE INDEX nodes_label_city ON nodes(labels, json_extract(props, '$.city'));
`;

function nodeProps(g, i) {
  return JSON.stringify({ city: cityName(g.city[i]), rank: g.rank[i] });
}

class SqliteSystem {
  constructor(synchronous = 'FULL') {
    this.synchronous = synchronous;
    this.name = synchronous === 'FULL' ? 'sqlite' : `sqlite-${synchronous.toLowerCase()}`;
    this.title = `better-sqlite3 (${synchronous})`;
    this.Database = require('better-sqlite3');
    this.db = null;
  }

  version() {
    const pkg = require('better-sqlite3/package.json');
    const db = new this.Database(':memory:');
    const v = db.prepare('SELECT sqlite_version() AS v').get().v;
    db.close();
    return `${pkg.version} (SQLite ${v})`;
  }

  files(dir) {
    return ['graph.sqlite', 'graph.sqlite-wal', 'graph.sqlite-shm'].map((f) => path.join(dir, f));
  }

  open(file) {
    const db = new this.Database(file);
    db.pragma('journal_mode = WAL');
    db.pragma(`synchronous = ${this.synchronous}`);
    return db;
  }

  openCommits(dir) {
    this.db = this.open(path.join(dir, 'commits.sqlite'));
    this.db.exec(SCHEMA);
    this.db.exec(INDEXES);
    this.insertNode = this.db.prepare('INSERT INTO nodes(labels, props) VALUES (?, ?)');
  }

  commitOne(g, i) {
    this.insertNode.run(LABELS[g.label[i]], nodeProps(g, i));
  }

  async closeCommits() {
    this.db.close();
    this.db = null;
  }

  // One transaction; the indexes are built after the rows, the fastest order SQLite has.
  bulkLoad(dir, g) {
    this.path = path.join(dir, 'graph.sqlite');
    this.db = this.open(this.path);
    this.db.exec(SCHEMA);
    const insertNode = this.db.prepare('INSERT INTO nodes(id, labels, props) VALUES (?, ?, ?)');
    const insertEdge = this.db.prepare('INSERT INTO edges(id, src, dst, type, props) VALUES (?, ?, ?, ?, NULL)');
    const load = this.db.transaction(() => {
      for (let i = 0; i < g.nodeCount; i++) insertNode.run(i + 1, LABELS[g.label[i]], nodeProps(g, i));
      const { src, dst, type } = g;
      for (let i = 0; i < g.edgeCount; i++) insertEdge.run(i + 1, src[i] + 1, dst[i] + 1, EDGE_TYPES[type[i]]);
      this.db.exec(INDEXES);
    });
    load();
  }

  async close() {
    this.db.close();
    this.db = null;
  }

  reopen() {
    this.db = this.open(this.path);
    this.prepare();
    this.getNode.get(1);
  }

  prepare() {
    const db = this.db;
    this.getNode = db.prepare('SELECT labels, props FROM nodes WHERE id = ?');
    this.getNeighbors = db.prepare('SELECT dst FROM edges WHERE src = ?').pluck();
    this.getTwoHops = db
      .prepare(
        `SELECT DISTINCT e2.dst FROM edges e1 JOIN edges e2 ON e2.src = e1.dst
         WHERE e1.src = @id AND e2.dst <> @id AND e2.dst NOT IN (SELECT dst FROM edges WHERE src = @id)`,
      )
      .pluck();
    const walk = `WITH RECURSIVE r(id, d) AS (
        SELECT @id, 0 UNION SELECT e.dst, r.d + 1 FROM r JOIN edges e ON e.src = r.id WHERE r.d < @depth)`;
    this.getBfs = db.prepare(`${walk} SELECT id, min(d) AS depth FROM r GROUP BY id`);
    this.getAtDistance = db.prepare(`${walk} SELECT id FROM r GROUP BY id HAVING min(d) = @depth`).pluck();
    this.getLabelCity = db
      .prepare("SELECT id FROM nodes WHERE labels = ? AND json_extract(props, '$.city') = ?")
      .pluck();
  }

  lookup(id) {
    const row = this.getNode.get(id);
    if (row === undefined) return null;
    const node = { id, labels: [row.labels], properties: JSON.parse(row.props) };
    return node.properties.rank;
  }

  neighbors(id) {
    return this.getNeighbors.all(id).length;
  }

  twoHop(id) {
    return this.getTwoHops.all({ id }).length;
  }

  threeHop(id) {
    return this.getAtDistance.all({ id, depth: 3 }).length;
  }

  bfs(id, depth) {
    const rows = this.getBfs.all({ id, depth });
    let depthSum = 0;
    for (const r of rows) depthSum += r.depth;
    return { count: rows.length, depthSum };
  }

  shortestPath(a, b) {
    if (a === b) return [a];
    const parent = new Map([[a, 0]]);
    let frontier = [a];
    while (frontier.length > 0) {
      const next = [];
      for (const v of frontier) {
        for (const w of this.getNeighbors.all(v)) {
          if (parent.has(w)) continue;
          parent.set(w, v);
          if (w === b) {
            const p = [b];
            for (let x = v; x !== 0; x = parent.get(x)) p.push(x);
            return p.reverse();
          }
          next.push(w);
        }
      }
      frontier = next;
    }
    return null;
  }

  labelProp(label, city) {
    return this.getLabelCity.all(label, city).length;
  }

  async release() {
    if (this.db) this.db.close();
    this.db = null;
  }
}

module.exports = { SqliteSystem };
