'use strict';
// The exported files as other tools read them: DuckDB's SQL over the CSV pair and the Parquet
// files counts what we count, and graphology's GraphML parser builds a graph of our order and
// size.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { tandrel, tempDir, dbPath } = require('./helpers');
const { buildDemoGraph, str } = require('../../../examples/demo_graph');

function demoDb() {
  const db = new tandrel.TandrelDB(dbPath());
  const { fns } = buildDemoGraph(db);
  // A second label and an awkward name, so that label lists and quoting are read too.
  db.addNode(['Function', 'Test'], { name: str('test "main", twice\nover') });
  db.addEdge(db.getLastNode(), fns.main, 'CALLS');
  return { db, fns };
}

function ourCounts(db) {
  const labels = {};
  for (const [label, n] of Object.entries(db.countNodesByLabel())) labels[label] = n;
  const types = {};
  for (const [type, n] of Object.entries(db.countEdgesByType())) types[type] = n;
  return { nodes: db.getTotalNodeCount(), edges: db.getTotalEdgeCount(), labels, types };
}

async function duckdb() {
  const { DuckDBInstance } = require('@duckdb/node-api');
  const instance = await DuckDBInstance.create(':memory:');
  const connection = await instance.connect();
  return async (sql) => (await connection.runAndReadAll(sql)).getRowObjectsJson();
}

const asCounts = (rows, key) => Object.fromEntries(rows.map((r) => [r[key], Number(r.n)]));

test('DuckDB reads the CSV pair and the Parquet files with our counts, labels, types and degrees', async () => {
  const { db, fns } = demoDb();
  const dir = tempDir();
  db.exportGraph(path.join(dir, 'csv'), { format: 'csv' });
  db.exportGraph(path.join(dir, 'parquet'), { format: 'parquet' });
  const ours = ourCounts(db);
  const sql = await duckdb();
  // CSV header names carry their type after a colon, as the bulk-import convention has them.
  const csvNodes = `read_csv('${dir}/csv/nodes.csv', header = true, all_varchar = true, quote = '"', escape = '"')`;
  const csvEdges = `read_csv('${dir}/csv/relationships.csv', header = true, all_varchar = true, quote = '"', escape = '"')`;
  const views = {
    csv: {
      nodes: `select ":ID"::bigint as id, string_split(":LABEL", ';') as labels from ${csvNodes}`,
      edges: `select ":START_ID"::bigint as src, ":END_ID"::bigint as dst, ":TYPE" as type from ${csvEdges}`,
    },
    parquet: {
      nodes: `select id, labels from read_parquet('${dir}/parquet/vertices.parquet')`,
      edges: `select src, dst, type from read_parquet('${dir}/parquet/edges.parquet')`,
    },
  };
  for (const [format, v] of Object.entries(views)) {
    const [{ n: nodes }] = await sql(`select count(*) as n from (${v.nodes})`);
    const [{ n: edges }] = await sql(`select count(*) as n from (${v.edges})`);
    assert.equal(Number(nodes), ours.nodes, format);
    assert.equal(Number(edges), ours.edges, format);
    const labels = await sql(`select label, count(*) as n from (select unnest(labels) as label from (${v.nodes})) group by label`);
    assert.deepStrictEqual(asCounts(labels, 'label'), ours.labels, format);
    const types = await sql(`select type, count(*) as n from (${v.edges}) group by type`);
    assert.deepStrictEqual(asCounts(types, 'type'), ours.types, format);
    for (const id of [fns.main, fns.log, fns.query]) {
      const [{ out, inn }] = await sql(
        `select (select count(*) from (${v.edges}) where src = ${id}) as out, (select count(*) from (${v.edges}) where dst = ${id}) as inn`,
      );
      assert.equal(Number(out), db.countOutgoingEdges(id), `${format} out-degree of ${id}`);
      assert.equal(Number(inn), db.countIncomingEdges(id), `${format} in-degree of ${id}`);
    }
    // A join: the names of the functions main calls.
    const callees = await sql(
      `select n.id from (${v.edges}) e join (${v.nodes}) n on n.id = e.dst where e.src = ${fns.main} and e.type = 'CALLS' order by n.id`,
    );
    assert.deepStrictEqual(callees.map((r) => Number(r.id)), [...db.getNeighbors(fns.main)].sort((a, b) => a - b), format);
  }
  const [quoted] = await sql(`select name from read_parquet('${dir}/parquet/vertices.parquet') where list_contains(labels, 'Test')`);
  assert.equal(quoted.name, 'test "main", twice\nover');
  // Integers past 2^53 (which only an import can write) reach Parquet exactly.
  const big = path.join(dir, 'big.jsonl');
  fs.writeFileSync(big, '{"id":1,"labels":["Big"],"properties":{"n":{"type":"int","value":1152921504606846977},"s":{"type":"string","value":"\\"type\\":\\"int\\",\\"value\\":5"}}}\n');
  const bigDb = new tandrel.TandrelDB(dbPath());
  bigDb.importGraph(big);
  bigDb.exportGraph(path.join(dir, 'big'), { format: 'parquet' });
  const [exact] = await sql(`select n::varchar as n, s from read_parquet('${dir}/big/vertices.parquet')`);
  assert.deepStrictEqual(exact, { n: '1152921504606846977', s: '"type":"int","value":5' });
  const [csvQuoted] = await sql(`select "name:string" as name from ${csvNodes} where ":LABEL" = 'Function;Test'`);
  assert.equal(csvQuoted.name, 'test "main", twice\nover');
});

test('graphology parses the GraphML into a graph of our order and size, with labels and types', () => {
  const { db, fns } = demoDb();
  const file = path.join(tempDir(), 'demo.graphml');
  db.exportGraph(file, { format: 'graphml' });
  const { DirectedGraph, MultiDirectedGraph } = require('graphology');
  const { parse } = require('graphology-graphml');
  const graph = parse(MultiDirectedGraph, fs.readFileSync(file, 'utf8'));
  assert.ok(DirectedGraph);
  assert.equal(graph.order, db.getTotalNodeCount());
  assert.equal(graph.size, db.getTotalEdgeCount());
  const main = graph.getNodeAttributes(String(fns.main));
  assert.equal(main.labels, 'Function');
  assert.equal(main.name, 'main');
  assert.equal(main.lines, 40);
  assert.deepStrictEqual(graph.outNeighbors(String(fns.main)).map(Number).sort(), [...db.getNeighbors(fns.main)].sort());
  const types = {};
  graph.forEachEdge((edge, attributes) => {
    types[attributes.type] = (types[attributes.type] ?? 0) + 1;
  });
  assert.deepStrictEqual(types, ourCounts(db).types);
});

// kuzu is installed with the benchmark's peers (npm run bench), not by the main install.
const kuzuPath = path.join(__dirname, '..', '..', '..', 'bench', 'node_modules', 'kuzu');
test('kuzu loads the CSV pair with COPY FROM and answers a neighbourhood query as we do', { skip: !fs.existsSync(kuzuPath) && 'kuzu is not installed (npm run bench installs it)' }, () => {
  const { db, fns } = demoDb();
  const dir = tempDir();
  db.exportGraph(path.join(dir, 'csv'), { format: 'csv' });
  const kuzu = require(kuzuPath);
  const kdb = new kuzu.Database(path.join(dir, 'graph.kuzu'));
  const conn = new kuzu.Connection(kdb);
  const all = (q) => {
    const result = conn.querySync(q);
    try {
      return result.getAllSync();
    } finally {
      result.close();
    }
  };
  try {
    // The columns of nodes.csv in order: :ID, :LABEL, lines:int, name:string, path:string.
    all('CREATE NODE TABLE N(id INT64 PRIMARY KEY, labels STRING, lines INT64, name STRING, path STRING)');
    all('CREATE REL TABLE E(FROM N TO N, type STRING)');
    // A quoted field may hold a line break, which kuzu reads only without its parallel reader.
    all(`COPY N FROM '${path.join(dir, 'csv', 'nodes.csv')}' (HEADER=true, PARALLEL=false)`);
    all(`COPY E FROM '${path.join(dir, 'csv', 'relationships.csv')}' (HEADER=true)`);
    assert.equal(Number(all('MATCH (n:N) RETURN count(n) AS c')[0].c), db.getTotalNodeCount());
    const callees = all(`MATCH (a:N)-[e:E]->(b:N) WHERE a.id = ${fns.main} AND e.type = 'CALLS' RETURN b.id AS id ORDER BY id`);
    assert.deepStrictEqual(callees.map((r) => Number(r.id)), [...db.getNeighbors(fns.main)].sort((a, b) => a - b));
    const [quoted] = all("MATCH (n:N) WHERE n.labels = 'Function;Test' RETURN n.name AS name");
    assert.equal(quoted.name, 'test "main", twice\nover');
  } finally {
    conn.closeSync();
    kdb.closeSync();
  }
});
