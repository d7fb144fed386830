'use strict';
// The demo's code-repository graph: folders and files CONTAIN functions, functions CALL
// functions. Built in one transaction; returns the ids by name.

const str = (value) => ({ type: 'string', value });
const int = (value) => ({ type: 'int', value });

function buildDemoGraph(db) {
  const tx = db.beginTransaction();
  const src = tx.addNode(['Folder'], { path: str('src') });
  const files = {};
  for (const file of ['src/server.js', 'src/routes.js', 'src/db.js', 'src/util.js']) {
    files[file] = tx.addNode(['File'], { path: str(file), name: str(file.slice(file.lastIndexOf('/') + 1)) });
    tx.addEdge(src, files[file], 'CONTAINS');
  }
  const fns = {};
  const functions = [
    ['src/server.js', 'main', 40], ['src/server.js', 'listen', 12],
    ['src/routes.js', 'handleUser', 25], ['src/routes.js', 'handleOrder', 31],
    ['src/db.js', 'query', 18], ['src/db.js', 'connect', 9],
    ['src/util.js', 'log', 4], ['src/util.js', 'formatDate', 7], ['src/util.js', 'unused', 3],
  ];
  for (const [file, fn, lines] of functions) {
    fns[fn] = tx.addNode(['Function'], { name: str(fn), lines: int(lines) });
    tx.addEdge(files[file], fns[fn], 'CONTAINS');
  }
  const calls = [
    ['main', 'listen'], ['main', 'connect'], ['listen', 'handleUser'], ['listen', 'handleOrder'],
    ['handleUser', 'query'], ['handleOrder', 'query'], ['handleOrder', 'formatDate'],
    ['handleUser', 'log'], ['handleOrder', 'log'], ['query', 'log'], ['connect', 'log'],
  ];
  for (const [from, to] of calls) tx.addEdge(fns[from], fns[to], 'CALLS');
  tx.commit();
  return { src, files, fns, tx };
}

module.exports = { buildDemoGraph, str, int };
