'use strict';
// kuzu (embedded graph database) with one node table and one rel table, synchronous calls and
// prepared statements throughout. The bulk load is its COPY FROM over CSV files; writing those
// files from the generated arrays is timed apart and left out of its load figure, so the figure
// is the one most favourable to kuzu.
const fs = require('node:fs');
const path = require('node:path');
const { LABELS, EDGE_TYPES, cityName } = require('../data');
const { now } = require('../util');

class KuzuSystem {
  constructor() {
    this.name = 'kuzu';
    this.title = 'kuzu';
    this.kuzu = require('kuzu');
    this.db = null;
    this.conn = null;
  }

  version() {
    return this.kuzu.VERSION;
  }

  files(dir) {
    return [path.join(dir, 'graph.kuzu'), path.join(dir, 'graph.kuzu.wal')];
  }

  open(file) {
    this.db = new this.kuzu.Database(file);
    this.conn = new this.kuzu.Connection(this.db, Number(process.env.KUZU_THREADS) || undefined);
  }

  // Every query result is closed at once: one that a collection finds still open after its
  // connection has closed brings the process down.
  exec(statement, params = {}) {
    const result = this.conn.executeSync(statement, params);
    try {
      return result.getAllSync();
    } finally {
      result.close();
    }
  }

  run(text) {
    this.conn.querySync(text).close();
  }

  prepareOne(text) {
    const statement = this.conn.prepareSync(text);
    if (!statement.isSuccess()) throw new Error(`kuzu: ${statement.getErrorMessage()}`);
    return statement;
  }

  createSchema() {
    this.run('CREATE NODE TABLE N(id INT64 PRIMARY KEY, label STRING, city STRING, rank INT64)');
    this.run('CREATE REL TABLE E(FROM N TO N, type STRING)');
  }

  openCommits(dir) {
    this.open(path.join(dir, 'commits.kuzu'));
    this.createSchema();
    this.createNode = this.prepareOne('CREATE (:N {id: $id, label: $label, city: $city, rank: $rank})');
  }

  commitOne(g, i) {
    this.exec(this.createNode, {
      id: i + 1,
      label: LABELS[g.label[i]],
      city: cityName(g.city[i]),
      rank: g.rank[i],
    });
  }

  async closeCommits() {
    this.closeHandles();
  }

  closeHandles() {
    if (this.conn) this.conn.closeSync();
    if (this.db) this.db.closeSync();
    this.conn = null;
    this.db = null;
  }

  writeCsv(dir, g) {
    const nodesCsv = path.join(dir, 'nodes.csv');
    const edgesCsv = path.join(dir, 'edges.csv');
    const write = (file, count, line) => {
      const fd = fs.openSync(file, 'w');
      let chunk = [];
      for (let i = 0; i < count; i++) {
        chunk.push(line(i));
        if (chunk.length === 65536) {
          fs.writeSync(fd, chunk.join(''));
          chunk = [];
        }
      }
      if (chunk.length) fs.writeSync(fd, chunk.join(''));
      fs.closeSync(fd);
    };
    write(nodesCsv, g.nodeCount, (i) => `${i + 1},${LABELS[g.label[i]]},${cityName(g.city[i])},${g.rank[i]}\n`);
    write(edgesCsv, g.edgeCount, (i) => `${g.src[i] + 1},${g.dst[i] + 1},${EDGE_TYPES[g.type[i]]}\n`);
    return { nodesCsv, edgesCsv };
  }

  // Returns the seconds the load itself took (COPY), without the CSV files.
  bulkLoad(dir, g) {
    const csvStart = now();
    const csvDir = path.join(dir, 'csv');
    fs.mkdirSync(csvDir, { recursive: true });
    const { nodesCsv, edgesCsv } = this.writeCsv(csvDir, g);
    this.csvSeconds = now() - csvStart;
    this.csvDir = csvDir;
    const start = now();
    this.path = path.join(dir, 'graph.kuzu');
    this.open(this.path);
    this.createSchema();
    this.run(`COPY N FROM '${nodesCsv}' (HEADER=false)`);
    this.run(`COPY E FROM '${edgesCsv}' (HEADER=false)`);
    return now() - start;
  }

  async close() {
    this.closeHandles();
    fs.rmSync(this.csvDir, { recursive: true, force: true });
  }

  reopen() {
    this.open(this.path);
    this.prepare();
    this.exec(this.getNode, { id: 1 });
  }

  prepare() {
    this.getNode = this.prepareOne('MATCH (n:N) WHERE n.id = $id RETURN n.label, n.city, n.rank');
    this.getNeighbors = this.prepareOne('MATCH (a:N)-[:E]->(b:N) WHERE a.id = $id RETURN b.id');
    this.getTwoHops = this.prepareOne(
      'MATCH (a:N)-[:E]->(:N)-[:E]->(c:N) WHERE a.id = $id AND c.id <> $id ' +
        'AND NOT EXISTS { MATCH (a)-[:E]->(c) } RETURN DISTINCT c.id',
    );
    this.getBfs = this.prepareOne(
      'MATCH p = (a:N)-[:E* SHORTEST 1..3]->(b:N) WHERE a.id = $id RETURN b.id AS id, length(p) AS d',
    );
    this.getAtDistance = this.prepareOne(
      'MATCH p = (a:N)-[:E* SHORTEST 1..3]->(b:N) WHERE a.id = $id AND length(p) = 3 RETURN b.id',
    );
    this.getPath = this.prepareOne(
      "MATCH p = (a:N)-[:E* SHORTEST 1..30]->(b:N) WHERE a.id = $a AND b.id = $b RETURN properties(nodes(p), 'id') AS ids",
    );
    this.getLabelCity = this.prepareOne('MATCH (n:N) WHERE n.label = $label AND n.city = $city RETURN n.id');
  }

  lookup(id) {
    const rows = this.exec(this.getNode, { id });
    return rows.length === 0 ? null : rows[0]['n.rank'];
  }

  neighbors(id) {
    return this.exec(this.getNeighbors, { id }).length;
  }

  twoHop(id) {
    return this.exec(this.getTwoHops, { id }).length;
  }

  threeHop(id) {
    return this.exec(this.getAtDistance, { id }).length;
  }

  bfs(id, depth) {
    if (depth !== 3) throw new Error('the kuzu traversal is prepared for depth 3');
    // The start node (depth 0) is not a match of a pattern of length 1..3.
    const rows = this.exec(this.getBfs, { id });
    let depthSum = 0;
    for (const r of rows) depthSum += r.d;
    return { count: rows.length + 1, depthSum };
  }

  shortestPath(a, b) {
    if (a === b) return [a];
    const rows = this.exec(this.getPath, { a, b });
    return rows.length === 0 ? null : rows[0].ids;
  }

  labelProp(label, city) {
    return this.exec(this.getLabelCity, { label, city }).length;
  }

  async release() {
    this.closeHandles();
  }
}

module.exports = { KuzuSystem };
