'use strict';
// A reader of the database file and the log written from docs/format.md alone: what it decodes
// from the bytes must be what the database answers.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { test } = require('node:test');
const { tandrel, dbPath, int, str, float, bool, bytes } = require('./helpers');

const PAGE = 8192;
const USABLE = PAGE - 4;

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

const u64 = (buf, at) => Number(buf.readBigUInt64LE(at));

// The file's pages, with the images of the log's committed transactions laid over them.
function readPages(file) {
  const data = fs.readFileSync(file);
  const pages = new Map();
  for (let at = 0; at < data.length; at += PAGE) pages.set(at / PAGE, data.subarray(at, at + PAGE));
  const log = fs.readFileSync(`${file}.wal`);
  assert.equal(log.subarray(0, 8).toString('latin1'), 'KELVWAL\0');
  assert.deepEqual([log.readUInt16LE(8), log.readUInt16LE(10), log.readUInt32LE(12)], [1, 0, PAGE]);
  const awaiting = new Map();
  let frames = 0;
  for (let at = 32, expected = 1; at + 24 <= log.length; at += 24 + PAGE, expected += 1) {
    const head = log.subarray(at, at + 24);
    if (head.every((b) => b === 0)) break;
    const payload = log.subarray(at + 24, at + 24 + PAGE);
    const [pageId, number, crc, tx, flag] = [head.readUInt32LE(0), head.readUInt32LE(4), head.readUInt32LE(8), u64(head, 12), head.readUInt32LE(20)];
    if (payload.length < PAGE || number !== expected || crc32(payload) !== crc || flag > 1) break;
    frames += 1;
    if (flag === 1) {
      for (const [id, image] of awaiting.get(tx) || []) pages.set(id, image);
      awaiting.delete(tx);
    } else {
      if (!awaiting.has(tx)) awaiting.set(tx, []);
      awaiting.get(tx).push([pageId, payload]);
    }
  }
  for (const [id, page] of pages) assert.equal(page.readUInt32LE(USABLE), crc32(page.subarray(0, USABLE)), `trailer of page ${id}`);
  return { pages, frames };
}

function readHeader(page) {
  assert.equal(page.subarray(0, 8).toString('latin1'), 'KELVANE\0');
  assert.deepEqual([page.readUInt16LE(8), page.readUInt32LE(12)], [1, PAGE]);
  return {
    nextNodeId: u64(page, 16), nextEdgeId: u64(page, 24), freePageHead: page.readUInt32LE(32),
    lastRecordPage: page.readUInt32LE(36), lastCommittedTxId: u64(page, 40), btreeIndexPage: page.readUInt32LE(48),
    btreeIndexSize: page.readUInt32LE(52), propertyIndexRoot: page.readUInt32LE(56), propertyIndexCount: page.readUInt32LE(60),
  };
}

class Cursor {
  constructor(buf) { this.buf = buf; this.at = 0; }
  take(n) { const s = this.buf.subarray(this.at, this.at + n); assert.equal(s.length, n); this.at += n; return s; }
  u8() { return this.take(1)[0]; }
  u32() { return this.take(4).readUInt32LE(0); }
  u64() { return u64(this.take(8), 0); }
  text() { return this.take(this.u32()).toString('utf8'); }
  properties() {
    const out = {};
    for (let n = this.u32(); n > 0; n -= 1) {
      const key = this.text();
      const tag = this.u8();
      if (tag === 1) out[key] = bool(this.u8() === 1);
      else if (tag === 2) out[key] = int(Number(this.take(8).readBigInt64LE(0)));
      else if (tag === 3) out[key] = float(this.take(8).readDoubleLE(0));
      else if (tag === 4) out[key] = str(this.text());
      else if (tag === 5) out[key] = bytes([...this.take(this.u32())]);
      else assert.fail(`tag ${tag}`);
    }
    return out;
  }
}

// Every live record of the record pages, and where it lies.
function readRecords(pages, skip) {
  const nodes = new Map();
  const edges = new Map();
  for (const [id, page] of pages) {
    if (id === 0 || skip.has(id)) continue;
    const count = page.readUInt16LE(0);
    for (let slot = 0; slot < count; slot += 1) {
      const offset = page.readUInt16LE(16 + 2 * slot);
      const kind = page[offset];
      const c = new Cursor(page.subarray(offset + 8, offset + 8 + page.readUInt32LE(offset + 4)));
      if (kind === 1) {
        const node = { id: c.u64() };
        c.u64();
        c.u64();
        node.labels = Array.from({ length: c.u32() }, () => c.text());
        node.properties = c.properties();
        nodes.set(node.id, { node, at: [id, slot, offset] });
      } else if (kind === 2) {
        const edge = { id: c.u64(), sourceNodeId: c.u64(), targetNodeId: c.u64() };
        c.u64();
        c.u64();
        edge.typeName = c.text();
        edge.properties = c.properties();
        edges.set(edge.id, edge);
      } else {
        assert.equal(kind, 0);
        continue;
      }
      assert.equal(c.at, c.buf.length, 'payload fully consumed');
    }
  }
  return { nodes, edges };
}

function byId(map) {
  return [...map.keys()].sort((a, b) => a - b).map((k) => map.get(k));
}

function buildGraph(db) {
  const ids = [];
  for (let i = 0; i < 40; i += 1) {
    ids.push(db.addNode(['Item', i % 2 ? 'Odd' : 'Even'], {
      n: int(i), f: float(i / 3), ok: bool(i % 3 === 0), s: str(`item ${i} ✓`), b: bytes([i, 255 - i]),
    }));
  }
  for (let i = 1; i < ids.length; i += 1) db.addEdge(ids[i - 1], ids[i], 'NEXT', { w: int(i) });
  db.deleteNode(ids[5]);
  db.deleteEdge(db.getOutgoingEdges(ids[10])[0]);
  return ids;
}

function assertDecodedMatches(db, records, header, shown) {
  assert.deepEqual(byId(records.nodes).map((r) => r.node), db.getAllNodeIdsOrdered().map((id) => db.getNode(id)));
  const edgeIds = [...new Set(db.getAllNodeIdsOrdered().flatMap((id) => db.getOutgoingEdges(id)))];
  assert.deepEqual(byId(records.edges), edgeIds.sort((a, b) => a - b).map((id) => db.getEdge(id)));
  assert.deepEqual(
    [header.nextNodeId, header.nextEdgeId, header.lastCommittedTxId, header.btreeIndexSize],
    [shown.nextNodeId, shown.nextEdgeId, shown.lastCommittedTxId, shown.btreeIndexSize],
  );
  assert.equal(header.freePageHead, shown.freePageHead ?? 0);
  assert.equal(header.btreeIndexPage, shown.btreeIndexPage ?? 0);
}

test('after a checkpoint the file alone holds the graph, its node index and its property index', () => {
  const file = dbPath();
  const db = new tandrel.TandrelDB(file);
  buildGraph(db);
  db.createPropertyIndex('Item', 's');
  db.checkpoint();
  const { pages, frames } = readPages(file);
  assert.equal(frames, 0);
  const header = readHeader(pages.get(0));

  // The node index: a run of consecutive pages holding BIDX and one entry per node.
  const run = Math.ceil(header.btreeIndexSize / USABLE);
  const indexPages = Array.from({ length: run }, (_, k) => header.btreeIndexPage + k);
  const bidx = Buffer.concat(indexPages.map((id) => pages.get(id).subarray(0, USABLE))).subarray(0, header.btreeIndexSize);
  assert.equal(bidx.subarray(0, 4).toString('latin1'), 'BIDX');
  const entries = Array.from({ length: u64(bidx, 8) }, (_, i) => [u64(bidx, 16 + 16 * i), bidx.readUInt32LE(24 + 16 * i), bidx.readUInt16LE(28 + 16 * i), bidx.readUInt16LE(30 + 16 * i)]);

  // The property indexes: a chain of pages holding PIDX.
  const chain = [];
  for (let id = header.propertyIndexRoot; id !== 0; id = pages.get(id).readUInt32LE(4)) chain.push(id);
  const pidx = new Cursor(Buffer.concat(chain.map((id) => pages.get(id).subarray(8, 8 + pages.get(id).readUInt32LE(0)))));
  assert.equal(pidx.take(4).toString('latin1'), 'PIDX');
  assert.equal(pidx.take(2).readUInt16LE(0), 1);
  assert.equal(pidx.u32(), header.propertyIndexCount);
  assert.deepEqual([pidx.text(), pidx.text()], ['Item', 's']);
  const indexed = {};
  for (let v = pidx.u32(); v > 0; v -= 1) {
    assert.equal(pidx.u8(), 3);
    const value = pidx.text();
    indexed[value] = Array.from({ length: pidx.u32() }, () => pidx.u64());
  }

  // The free-page list: pages that are zero but for their link.
  const free = [];
  for (let id = header.freePageHead; id !== 0; id = pages.get(id).readUInt32LE(4)) {
    const page = pages.get(id);
    assert.ok(page.subarray(0, 4).every((b) => b === 0) && page.subarray(8, USABLE).every((b) => b === 0), `free page ${id}`);
    free.push(id);
  }

  const records = readRecords(pages, new Set([...indexPages, ...chain, ...free]));
  assertDecodedMatches(db, records, header, db.getHeader());
  assert.deepEqual(entries, byId(records.nodes).map((r) => [r.node.id, ...r.at]));
  for (const { node } of records.nodes.values()) assert.deepEqual(indexed[node.properties.s.value], [node.id]);
  db.close();
});

test('committed work still in the log, zeroed space after it, reads back through the frames', () => {
  const file = dbPath();
  const db = new tandrel.TandrelDB(file);
  buildGraph(db);
  db.checkpoint();
  const extra = db.transaction((tx) => tx.addNode(['Late'], { s: str('only in the log') }));
  db.setNodeProperty(extra, 'n', int(-7));
  // Taken before the open transaction: ids it hands out are never handed out again, so the
  // in-memory counters stay ahead of the committed header after its rollback.
  const shown = db.getHeader();
  const open = db.beginTransaction();
  open.addNode(['Uncommitted']);
  const logLength = fs.statSync(`${file}.wal`).size;
  const { pages, frames } = readPages(file);
  // The log runs ahead of its frames in zeroed space.
  assert.ok(logLength > 32 + frames * (24 + PAGE), `${logLength} bytes for ${frames} frames`);
  const header = readHeader(pages.get(0));
  // The index pages of the checkpoint are not record pages.
  const skip = new Set(Array.from({ length: Math.ceil(header.btreeIndexSize / USABLE) }, (_, k) => header.btreeIndexPage + k));
  const records = readRecords(pages, skip);
  // What the log holds is what was committed: the open transaction's node is not there.
  open.rollback();
  assertDecodedMatches(db, records, header, shown);
  assert.deepEqual(records.nodes.get(extra).node.properties, { n: int(-7), s: str('only in the log') });
  db.close();
});
