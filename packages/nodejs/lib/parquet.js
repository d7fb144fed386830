'use strict';
// exportGraph(path, { format: 'parquet' }): vertices.parquet (id, labels, a column per property
// key) and edges.parquet (id, src, dst, type, properties), the column names graph engines that
// read Parquet take as a graph. The engine first writes a consistent JSON-lines snapshot under
// its lock; that file is then turned into Parquet row group by row group, so memory holds one
// row group at a time. The Parquet writer (hyparquet-writer) is an optional dependency, loaded
// only when this format is asked for.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const ROW_GROUP = 65536;

function loadWriter() {
  try {
    return require('hyparquet-writer');
  } catch (err) {
    const error = new Error('Parquet export needs the optional dependency hyparquet-writer: npm install hyparquet-writer');
    error.code = 'InvalidArg';
    error.cause = err;
    throw error;
  }
}

// Integers are read as their text, so that those past 2^53 reach their INT64 column exactly. The
// pattern cannot match inside a JSON string, where every quote is escaped.
function parseLine(line) {
  return JSON.parse(line.replace(/"type":"int","value":(-?\d+)/g, '"type":"int","value":"$1"'));
}

// Calls `visit` with each parsed line of a JSON-lines file, reading it in chunks.
function forEachLine(file, visit) {
  const fd = fs.openSync(file, 'r');
  try {
    const buffer = Buffer.alloc(1 << 20);
    let rest = '';
    for (;;) {
      const n = fs.readSync(fd, buffer, 0, buffer.length, null);
      if (n === 0) break;
      const text = rest + buffer.toString('utf8', 0, n);
      const lines = text.split('\n');
      rest = lines.pop();
      for (const line of lines) if (line) visit(parseLine(line));
    }
    if (rest) visit(parseLine(rest));
  } finally {
    fs.closeSync(fd);
  }
}

const PARQUET_TYPES = { int: 'INT64', float: 'DOUBLE', bool: 'BOOLEAN', string: 'STRING', bytes: 'BYTE_ARRAY' };

function leaf(name, type) {
  const element = { name, repetition_type: 'OPTIONAL' };
  if (type === 'STRING') return { ...element, type: 'BYTE_ARRAY', converted_type: 'UTF8' };
  return { ...element, type };
}

// One column per (key, type); a key seen with more than one type keeps its name for the first
// and gets ":type" for the others.
function propertyColumns(kinds) {
  const columns = [];
  for (const [key, types] of kinds) {
    [...types].forEach((type, i) => columns.push({ key, type, name: i === 0 ? key : `${key}:${type}` }));
  }
  return columns;
}

function cell(value) {
  if (value.type === 'int') return BigInt(value.value);
  if (value.type === 'float') return typeof value.value === 'string' ? Number(value.value) : value.value;
  if (value.type === 'bytes') return Uint8Array.from(value.value);
  return value.value;
}

class TableWriter {
  constructor(hp, file, fixed, columns) {
    this.columns = columns;
    this.fixed = fixed;
    const schema = [{ name: 'root', num_children: fixed.length + columns.length }];
    for (const f of fixed) {
      if (f.list) {
        schema.push({ name: f.name, repetition_type: 'OPTIONAL', converted_type: 'LIST', num_children: 1 });
        schema.push({ name: 'list', repetition_type: 'REPEATED', num_children: 1 });
        schema.push({ name: 'element', repetition_type: 'REQUIRED', type: 'BYTE_ARRAY', converted_type: 'UTF8' });
      } else {
        schema.push({ ...leaf(f.name, f.type), repetition_type: 'REQUIRED' });
      }
    }
    for (const c of columns) schema.push(leaf(c.name, PARQUET_TYPES[c.type]));
    this.writer = new hp.ParquetWriter({ writer: hp.fileWriter(file), schema });
    this.reset();
  }

  reset() {
    this.data = [...this.fixed.map(() => []), ...this.columns.map(() => [])];
    this.rows = 0;
  }

  add(fixedValues, properties) {
    fixedValues.forEach((v, i) => this.data[i].push(v));
    const base = this.fixed.length;
    this.columns.forEach((c, i) => {
      const value = properties[c.key];
      this.data[base + i].push(value && value.type === c.type ? cell(value) : null);
    });
    if (++this.rows === ROW_GROUP) this.flush();
  }

  flush() {
    if (this.rows === 0) return;
    const names = [...this.fixed.map((f) => f.name), ...this.columns.map((c) => c.name)];
    this.writer.write({ columnData: names.map((name, i) => ({ name, data: this.data[i] })), rowGroupSize: ROW_GROUP });
    this.reset();
  }

  finish() {
    this.flush();
    this.writer.finish();
  }
}

function exportParquet(db, exportNative, target, options = {}) {
  const hp = loadWriter();
  const { overwrite = false, onProgress } = options;
  const files = [path.join(target, 'vertices.parquet'), path.join(target, 'edges.parquet')];
  if (!overwrite) {
    for (const f of files) {
      if (fs.existsSync(f)) throw Object.assign(new Error(`Failed to export graph: ${f} already exists (pass overwrite: true to replace it)`), { code: 'GenericFailure' });
    }
  }
  fs.mkdirSync(target, { recursive: true });
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tandrel-parquet-'));
  try {
    const snapshot = path.join(scratch, 'graph.jsonl');
    const summary = exportNative.call(db, snapshot, { format: 'jsonl', onProgress });
    const nodeKinds = new Map();
    const edgeKinds = new Map();
    const note = (kinds, properties) => {
      for (const [key, value] of Object.entries(properties)) {
        if (!kinds.has(key)) kinds.set(key, new Set());
        kinds.get(key).add(value.type);
      }
    };
    forEachLine(snapshot, (record) => note(record.typeName === undefined ? nodeKinds : edgeKinds, record.properties));
    const byKey = (a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0);
    const vertices = new TableWriter(hp, `${files[0]}.partial`,
      [{ name: 'id', type: 'INT64' }, { name: 'labels', list: true }], propertyColumns([...nodeKinds].sort(byKey)));
    const edges = new TableWriter(hp, `${files[1]}.partial`,
      [{ name: 'id', type: 'INT64' }, { name: 'src', type: 'INT64' }, { name: 'dst', type: 'INT64' }, { name: 'type', type: 'STRING' }],
      propertyColumns([...edgeKinds].sort(byKey)));
    forEachLine(snapshot, (r) => {
      if (r.typeName === undefined) vertices.add([BigInt(r.id), r.labels], r.properties);
      else edges.add([BigInt(r.id), BigInt(r.sourceNodeId), BigInt(r.targetNodeId), r.typeName], r.properties);
    });
    vertices.finish();
    edges.finish();
    fs.renameSync(`${files[0]}.partial`, files[0]);
    fs.renameSync(`${files[1]}.partial`, files[1]);
    return { nodes: summary.nodes, edges: summary.edges, files };
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
    for (const f of files) fs.rmSync(`${f}.partial`, { force: true });
  }
}

function hasReader() {
  try {
    require.resolve('hyparquet');
    return true;
  } catch {
    return false;
  }
}

// importGraph(dir, { format: 'parquet' }): the directory's vertices.parquet and edges.parquet, as
// exportGraph writes them. A worker turns them into JSON lines (the reader is asynchronous, the
// import is not: this thread waits), which the engine then imports; its errors name the Parquet
// file and row instead of the intermediate file's line.
function importParquet(db, importNative, source, options = {}) {
  if (!hasReader()) {
    throw Object.assign(new Error('Parquet import needs the optional dependency hyparquet: npm install hyparquet'), { code: 'InvalidArg' });
  }
  const { Worker, MessageChannel, receiveMessageOnPort } = require('node:worker_threads');
  const vertices = path.join(source, 'vertices.parquet');
  const edges = path.join(source, 'edges.parquet');
  if (!fs.existsSync(vertices)) {
    throw Object.assign(new Error(`Failed to import graph: ${vertices}: no such file (nothing was imported)`), { code: 'GenericFailure', file: vertices, batchesCommitted: 0 });
  }
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tandrel-parquet-'));
  const output = path.join(scratch, 'graph.jsonl');
  const { port1, port2 } = new MessageChannel();
  const signal = new SharedArrayBuffer(4);
  try {
    const worker = new Worker(path.join(__dirname, 'parquet_reader.js'), {
      workerData: { vertices, edges, output, port: port2, signal },
      transferList: [port2],
    });
    Atomics.wait(new Int32Array(signal), 0, 0);
    const message = receiveMessageOnPort(port1)?.message ?? { error: 'the Parquet reader stopped' };
    worker.terminate();
    if (message.error) {
      throw Object.assign(new Error(`Failed to import graph: ${message.error} (nothing was imported)`), { code: 'GenericFailure', batchesCommitted: 0 });
    }
    const [vertexRows] = message.counts;
    try {
      return importNative.call(db, output, { ...options, format: 'jsonl' });
    } catch (err) {
      if (typeof err.line === 'number' && err.file === output) {
        const inEdges = err.line > vertexRows;
        err.file = inEdges ? edges : vertices;
        err.row = inEdges ? err.line - vertexRows - 1 : err.line - 1;
        err.message = err.message.replace(new RegExp(`${output.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}: line \\d+, column \\d+`), `${err.file}: row ${err.row}`);
        delete err.line;
        delete err.column;
      }
      throw err;
    }
  } finally {
    port1.close();
    fs.rmSync(scratch, { recursive: true, force: true });
  }
}

// Routes format "parquet" of exportGraph and importGraph here; every other format stays with the engine.
function install(TandrelDB) {
  const importNative = TandrelDB.prototype.importGraph;
  if (typeof importNative === 'function' && !importNative.parquetInstalled) {
    const importGraph = function importGraph(source, options) {
      if (options != null && typeof options === 'object' && options.format === 'parquet') {
        if (typeof source !== 'string') throw Object.assign(new TypeError('A string was expected for the path'), { code: 'StringExpected' });
        return importParquet(this, importNative, source, options);
      }
      return importNative.call(this, source, options);
    };
    importGraph.parquetInstalled = true;
    Object.defineProperty(TandrelDB.prototype, 'importGraph', { value: importGraph, writable: true, enumerable: true, configurable: true });
  }
  const exportNative = TandrelDB.prototype.exportGraph;
  if (typeof exportNative !== 'function' || exportNative.parquetInstalled) return;
  const exportGraph = function exportGraph(target, options) {
    if (options != null && typeof options === 'object' && options.format === 'parquet') {
      if (typeof target !== 'string') throw Object.assign(new TypeError('A string was expected for the path'), { code: 'StringExpected' });
      return exportParquet(this, exportNative, target, options);
    }
    return exportNative.call(this, target, options);
  };
  exportGraph.parquetInstalled = true;
  Object.defineProperty(TandrelDB.prototype, 'exportGraph', { value: exportGraph, writable: true, enumerable: true, configurable: true });
}

module.exports = { install, exportParquet, importParquet };
