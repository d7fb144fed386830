// A typed program over the add-on's declarations; `npm test` compiles it with `tsc --noEmit`.
import {
  getDefaultPageSize,
  BackupSummary,
  ExportSummary,
  ImportSummary,
  HeaderState,
  IntegrityReport,
  JsMatch,
  JsQueryResult,
  JsSubgraph,
  Metrics,
  TandrelDB,
  TandrelEdge,
  TandrelError,
  TandrelNode,
  TandrelTransaction,
  PropertyType,
  fromProperties,
  toProperties,
} from '..';

export function readOnly(path: string): number {
  const db = new TandrelDB(path, { readonly: true, maxResultEntries: 1000000 });
  return db.getTotalNodeCount();
}

export function buildAndQuery(path: string): void {
  const db = new TandrelDB(path, { syncMode: 'normal', cacheSize: 2000 });
  const file = db.addNode(['File'], { path: { type: 'string', value: 'src/main.ts' } });
  const fn = db.addNode(['Function'], { name: { type: 'string', value: 'main' }, lines: { type: 'int', value: 12 } });
  db.addEdge(file, fn, 'CONTAINS', null);

  const node: TandrelNode | null = db.getNode(fn);
  if (node) {
    const lines = node.properties['lines'];
    if (lines && lines.type === 'int') {
      const count: number = lines.value;
      void count;
    }
  }
  const edgeIds: number[] = db.getOutgoingEdges(file);
  const edge: TandrelEdge = db.getEdge(edgeIds[0]);
  const typeName: string = edge.typeName;
  void typeName;

  const tx: TandrelTransaction = db.beginTransaction();
  tx.addNode(['Function'], { name: { type: 'string', value: 'helper' } });
  tx.setNodeProperty(fn, 'bytes', { type: 'bytes', value: [0, 255] });
  tx.setNodeProperty(fn, 'buffer', { type: 'bytes', value: new Uint8Array([1, 2]) });
  tx.commit();
  const txId: number = tx.id();
  void txId;

  const matches: JsMatch[] = db.matchPattern({
    nodes: [{ varName: 'f', labels: ['File'] }, { varName: 'g', properties: { ranges: [{ key: 'lines', min: { value: { type: 'int', value: 1 }, inclusive: true } }] } }],
    edges: [{ fromVar: 'f', toVar: 'g', types: ['CONTAINS'], direction: 'outgoing' }],
  });
  const bound: number | undefined = matches[0]?.nodeBindings['g'];
  void bound;

  const result: JsQueryResult = db.query().startFromLabel('File').traverse(['CONTAINS'], 'outgoing', 1).limit(10).getIds();
  const nodes: TandrelNode[] = db.query().startFrom(result.nodeIds).getNodes();
  void nodes;

  const sub: JsSubgraph = db.extractSubgraph([file], 2, ['CONTAINS'], 'both');
  const boundary: number[] = sub.boundaryNodes;
  void boundary;

  const path2: number[] | null = db.shortestPath(file, fn);
  const hubs = db.findHubs(1, 'total');
  const header: HeaderState = db.getHeader();
  const free: number | undefined = header.freePageHead;
  const metrics: Metrics = db.getMetrics();
  const report: IntegrityReport = db.verifyIntegrity({ maxErrors: 4 });
  const pageSize: number = getDefaultPageSize();
  db.createPropertyIndex('Function', 'name');
  const indexes = db.listPropertyIndexes();
  void [path2, hubs, free, metrics.walSyncs, report.errors, pageSize, indexes[0]?.label];

  const exported: ExportSummary = db.exportGraph('/tmp/graph.csv', { format: 'csv', overwrite: true });
  const imported: ImportSummary = db.importGraph('/tmp/graph.csv', { format: 'csv', batchSize: 10000 });
  const copied: BackupSummary = db.backup('/tmp/copy.db', { onProgress: (done, total) => void [done, total] });
  void [exported.files, imported.nodeIds?.get('1'), copied.pages];

  try {
    db.getOutgoingEdges(123456);
  } catch (err) {
    const code: string = (err as TandrelError).code;
    void code;
  }

  const props = toProperties({ name: 'main', lines: 42, ratio: 0.5, ok: true, blob: new Uint8Array([1]) });
  const kind: PropertyType | undefined = props['lines']?.type;
  const made: number = db.transaction((tx: TandrelTransaction) => tx.addNode(['Function'], props));
  const plain = fromProperties(db.getNode(made)?.properties ?? {});
  void [kind, plain['name']];
  db[Symbol.dispose]();
  db.close();
}
