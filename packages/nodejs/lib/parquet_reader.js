'use strict';
// Worker side of the Parquet import: reads vertices.parquet and edges.parquet with hyparquet (an
// ES module whose reads are asynchronous) and writes them as the engine's JSON-lines form, row
// group by row group; the importing thread waits for it and then imports that file.
const fs = require('node:fs');
const { workerData } = require('node:worker_threads');

const OUR_TYPES = new Set(['int', 'float', 'bool', 'string', 'bytes']);

function columnType(element) {
  if (element.type === 'INT64' || element.type === 'INT32') return 'int';
  if (element.type === 'DOUBLE' || element.type === 'FLOAT') return 'float';
  if (element.type === 'BOOLEAN') return 'bool';
  if (element.type === 'BYTE_ARRAY' || element.type === 'FIXED_LEN_BYTE_ARRAY') {
    return element.converted_type === 'UTF8' || element.logical_type?.type === 'STRING' ? 'string' : 'bytes';
  }
  return null;
}

// Property columns: every top-level column but the fixed ones. A key the export wrote under
// more than one type has `key:type` for all but the first.
function propertyColumns(metadata, fixed) {
  const columns = [];
  for (const element of metadata.schema.slice(1)) {
    if (element.num_children !== undefined && element.num_children > 0) continue;
    if (fixed.has(element.name)) continue;
    const type = columnType(element);
    if (type === null) throw new Error(`column \`${element.name}\` has a type no property can hold`);
    const colon = element.name.lastIndexOf(':');
    const key = colon > 0 && element.name.slice(colon + 1) === type && OUR_TYPES.has(type) ? element.name.slice(0, colon) : element.name;
    columns.push({ name: element.name, key, type });
  }
  return columns;
}

function jsonValue(type, v) {
  if (type === 'int') return String(v);
  if (type === 'float') {
    if (Number.isNaN(v)) return '"NaN"';
    if (v === Infinity) return '"Infinity"';
    if (v === -Infinity) return '"-Infinity"';
    return Object.is(v, -0) ? '-0' : JSON.stringify(v);
  }
  if (type === 'bytes') return JSON.stringify(Array.from(typeof v === 'string' ? Buffer.from(v) : v));
  return JSON.stringify(v);
}

function properties(row, columns) {
  const parts = [];
  for (const c of columns) {
    const v = row[c.name];
    if (v === null || v === undefined) continue;
    parts.push(`${JSON.stringify(c.key)}:{"type":"${c.type}","value":${jsonValue(c.type, v)}}`);
  }
  return `{${parts.join(',')}}`;
}

async function main() {
  const { vertices, edges, output, port, signal } = workerData;
  const status = new Int32Array(signal);
  try {
    const hp = await import('hyparquet');
    const fd = fs.openSync(output, 'w');
    const counts = [];
    try {
      for (const [file, isEdge] of [[vertices, false], [edges, true]]) {
        if (isEdge && !fs.existsSync(file)) {
          counts.push(0);
          continue;
        }
        const buffer = fs.readFileSync(file);
        const ab = buffer.buffer.slice(buffer.byteOffset, buffer.byteOffset + buffer.byteLength);
        const metadata = hp.parquetMetadata(ab);
        const fixedNames = isEdge ? ['id', 'src', 'dst', 'type'] : ['id', 'labels'];
        const present = new Set(metadata.schema.slice(1).map((e) => e.name));
        for (const name of fixedNames) {
          if (!present.has(name) && !(name === 'labels')) throw new Error(`${file}: no column \`${name}\``);
        }
        const columns = propertyColumns(metadata, new Set([...fixedNames, 'list', 'element']));
        let row = 0;
        for (const group of metadata.row_groups) {
          const rows = Number(group.num_rows);
          const records = await hp.parquetReadObjects({ file: ab, metadata, rowStart: row, rowEnd: row + rows, utf8: false });
          const lines = records.map((r) => isEdge
            ? `{"id":${r.id},"sourceNodeId":${r.src},"targetNodeId":${r.dst},"typeName":${JSON.stringify(r.type)},"properties":${properties(r, columns)}}\n`
            : `{"id":${r.id},"labels":${JSON.stringify(r.labels ?? [])},"properties":${properties(r, columns)}}\n`);
          fs.writeSync(fd, lines.join(''));
          row += rows;
        }
        counts.push(row);
      }
    } finally {
      fs.closeSync(fd);
    }
    port.postMessage({ counts });
  } catch (err) {
    port.postMessage({ error: String(err && err.message ? err.message : err) });
  }
  Atomics.store(status, 0, 1);
  Atomics.notify(status, 0);
}

main();
