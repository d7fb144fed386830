// Type declarations of the Tandrel add-on.
//
// Every call is synchronous. Failures are thrown as `TandrelError`s: `code` is a status name
// ("GenericFailure" for engine failures, "InvalidArg", "NumberExpected", ...) and engine
// failures carry a per-method prefix such as "Failed to add node: ".
//
// Id, count, depth and limit arguments are numbers converted to unsigned 64-bit integers by
// saturating truncation: NaN and negatives become 0, fractions are cut (getNode(1.9) reads
// node 1). Ids come back as numbers, exact up to 2^53. Optional arguments may be omitted,
// `undefined` or `null`.
//
// A node or edge with its labels or type and properties is stored as one record, which must fit
// one 8 KiB page: at most 8160 bytes of encoded payload, so a single string or byte value of a
// node can hold about 8,100 bytes. Larger records are refused ("record larger than available
// page space").

/** The five property type names. */
export type PropertyType = 'int' | 'float' | 'bool' | 'string' | 'bytes';

/** A node or edge id (unsigned 64-bit in the engine). */
export type Id = number;

/**
 * A value that a property's `value` may hold before its `type` gives it a meaning. A "bytes"
 * value may be an array of numbers 0 to 255 or a Uint8Array (a Buffer too); it reads back as
 * an array of numbers.
 */
export type GenericValue = null | boolean | number | string | Uint8Array | GenericValue[] | { [key: string]: GenericValue };

/** A typed property value, as written and as read back. */
export type TandrelPropertyValue =
  | { type: 'int'; value: number }
  | { type: 'float'; value: number | null }
  | { type: 'bool'; value: boolean }
  | { type: 'string'; value: string }
  | { type: 'bytes'; value: number[] };

/** Inbound form: any type text is accepted by the reader and checked by the engine conversion. */
export interface TandrelPropertyValueInput {
  /** "int", "float", "bool", "string" or "bytes" (case-sensitive). */
  type: PropertyType | string;
  /**
   * Integers for "int" are whole numbers from -2147483648 to 4294967295 when written (stored as
   * signed 64-bit; read back exact up to 2^53). "bytes" takes an array of numbers 0 to 255.
   */
  value: GenericValue;
}

/** A plain value that `toProperties` gives a typed form. */
export type PlainPropertyValue = string | boolean | number | bigint | Uint8Array | ArrayBuffer | TandrelPropertyValue;

/** A plain value as `fromProperties` gives it back: "bytes" as a Buffer, non-finite floats as null. */
export type PlainPropertyResult = string | boolean | number | Uint8Array | null;

/** Property key to typed value; keys whose value is `undefined` are skipped. */
export interface PropertiesInput {
  [key: string]: TandrelPropertyValueInput | undefined;
}

/** Property key to typed value, as stored. */
export interface Properties {
  [key: string]: TandrelPropertyValue;
}

/** A node as read back. */
export interface TandrelNode {
  id: Id;
  /** Labels in the order given at creation. */
  labels: string[];
  properties: Properties;
}

/** A directed, typed edge as read back. */
export interface TandrelEdge {
  id: Id;
  sourceNodeId: Id;
  targetNodeId: Id;
  typeName: string;
  properties: Properties;
}

/** One node reached by a breadth-first traversal. */
export interface BfsResult {
  nodeId: Id;
  depth: number;
}

/** A node with its degree. */
export interface DegreeEntry {
  nodeId: Id;
  degree: number;
}

/** A high-degree node found by `findHubs`. */
export type HubNode = DegreeEntry;

/** Degrees of every node, one entry per node in each list, in no particular order. */
export interface JsDegreeDistribution {
  inDegree: DegreeEntry[];
  outDegree: DegreeEntry[];
  totalDegree: DegreeEntry[];
}

/** A region copied out of the graph. */
export interface JsSubgraph {
  /** Ascending by id. */
  nodes: TandrelNode[];
  /** Ascending by id, each once. */
  edges: TandrelEdge[];
  /** Included nodes that have an edge leading out of the region, ascending. */
  boundaryNodes: Id[];
}

/** One end of a property range. */
export interface JsPropertyBound {
  value: TandrelPropertyValueInput;
  inclusive: boolean;
}

/** A range condition on one property; values of another type never match. */
export interface JsPropertyRangeFilter {
  key: string;
  min?: JsPropertyBound;
  max?: JsPropertyBound;
}

/** Property conditions of a node or edge pattern. */
export interface JsPropertyFilters {
  /** Every key present with an equal value. */
  equals?: PropertiesInput;
  /** A present key must not hold an equal value. */
  notEquals?: PropertiesInput;
  ranges?: JsPropertyRangeFilter[];
}

export type EdgeDirectionWord = 'outgoing' | 'incoming' | 'both';

/** A node of a pattern; `labels` are alternatives (any of them). */
export interface JsNodePattern {
  varName: string;
  labels?: string[];
  properties?: JsPropertyFilters;
}

/** An edge of a pattern, joining `fromVar` (node pattern i) to `toVar` (node pattern i + 1). */
export interface JsEdgePattern {
  fromVar: string;
  toVar: string;
  /** Accepted type names; absent or empty accepts every type. */
  types?: string[];
  properties?: JsPropertyFilters;
  direction: EdgeDirectionWord;
}

/** A path-shaped pattern: `edges.length === nodes.length - 1`. */
export interface JsPattern {
  nodes: JsNodePattern[];
  edges: JsEdgePattern[];
}

/** One way the pattern lies on the graph. */
export interface JsMatch {
  /** Variable name to node id. */
  nodeBindings: { [varName: string]: Id };
  /** One edge id per edge pattern, in pattern order. */
  edgeIds: Id[];
}

/** Label or type name to count, in no particular order. */
export interface CountMap {
  [name: string]: number;
}

/** The in-memory header. Page keys are absent (not null) when the header holds none. */
export interface HeaderState {
  nextNodeId: number;
  nextEdgeId: number;
  freePageHead?: number;
  lastRecordPage?: number;
  lastCommittedTxId: number;
  btreeIndexPage?: number;
  /** Byte length of the persisted node index. */
  btreeIndexSize: number;
}

/** Performance counters since the database was opened. */
export interface Metrics {
  cacheHits: number;
  cacheMisses: number;
  nodeLookups: number;
  edgeTraversals: number;
  walBytesWritten: number;
  walSyncs: number;
  checkpointsPerformed: number;
  pageEvictions: number;
  transactionsCommitted: number;
  transactionsRolledBack: number;
}

/** Options of `verifyIntegrity`; the object is required but may be empty (`verifyIntegrity({})`). */
export interface IntegrityOptions {
  /** Only verify page checksums (default false). */
  checksumOnly?: boolean;
  /** Verify the node, label and edge indexes against the records (default true). */
  verifyIndexes?: boolean;
  /** Verify the adjacency chains (default true). */
  verifyAdjacency?: boolean;
  /** Most error lines kept in the report (default 16; 0 keeps all). */
  maxErrors?: number;
}

/** What `verifyIntegrity` found; the counters are complete even when `errors` is cut. */
export interface IntegrityReport {
  checkedPages: number;
  checksumFailures: number;
  recordErrors: number;
  indexErrors: number;
  adjacencyErrors: number;
  errors: string[];
}

/** Result of `QueryBuilder.getIds`. */
export interface JsQueryResult {
  /** The set the first traversal started from (or the final set before the limit). */
  startNodes: Id[];
  /** The final set, de-duplicated and cut to the limit. */
  nodeIds: Id[];
  /** True when the limit cut the set. */
  limited: boolean;
}

/** A (label, property key) pair that has a property index. */
export interface PropertyIndexKey {
  label: string;
  key: string;
}

/** Durability of commits. */
export type SyncModeName = 'full' | 'normal' | 'checkpoint' | 'groupCommit' | 'off';

/**
 * Open options; omitted ones keep the fixed configuration. A second open of a path already open
 * in this process shares that engine and ignores its options.
 */
export interface OpenOptions {
  /** "full" (default): sync the log at every commit; "normal"; "checkpoint"; "groupCommit"; "off". */
  syncMode?: SyncModeName;
  /**
   * Page-cache capacity in pages and node-cache capacity in nodes (default 10000). A transaction of
   * any size fits: the pages it changed that do not fit are written to the log before its commit
   * and read back from there, so a larger cache makes large transactions faster.
   */
  cacheSize?: number;
  /** Commits between automatic checkpoints (default 1000). */
  checkpointThreshold?: number;
  /** Read pages through a memory map of the file (default true). */
  useMmap?: boolean;
  /** Write and verify page checksums (default true). */
  checksums?: boolean;
  /**
   * The most ids one call may gather into its result (default 50000000, about 400 MB): a path
   * of five nodes holds five, a match its node bindings and edge ids, a subgraph its nodes,
   * edges and boundary nodes, a degree distribution three per node. Path enumeration, pattern
   * matching, subgraph extraction, traversals, the two- and three-hop forms, ancestors and
   * descendants, the query builder and the degree, hub, isolated and leaf lists fail with
   * "result exceeds the limit of N entries" as soon as they would pass it.
   */
  maxResultEntries?: number;
  /**
   * Open without write access (default false): nothing is created or recovered and the file
   * must hold a database. Other read-only processes may open the file at the same time; a
   * writer may not. Work committed in the log but not yet checkpointed is read from the log.
   * Every write, `beginTransaction`, `flush` and `checkpoint` throw "database is open read-only".
   * Within one process a read-only and a writing open of the same file are refused.
   */
  readonly?: boolean;
}

/** The errors the add-on throws. */
export interface TandrelError extends Error {
  /** Status name: "GenericFailure", "InvalidArg", "NumberExpected", "StringExpected", ... */
  code: string;
}

/** Progress of a long export, import or backup: work done and work in all. */
export type ProgressCallback = (done: number, total: number) => void;

/** Options of exportGraph. */
export interface ExportOptions {
  /** "jsonl" (default, lossless), "csv" (a directory: nodes.csv, relationships.csv), "graphml", or "parquet" (a directory: vertices.parquet, edges.parquet; needs hyparquet-writer). */
  format?: 'jsonl' | 'csv' | 'graphml' | 'parquet';
  /** Replace existing files instead of refusing them. */
  overwrite?: boolean;
  /** Called at a steady pace while holding the database: it must not call the database. */
  onProgress?: ProgressCallback;
}

/** What exportGraph wrote. */
export interface ExportSummary {
  nodes: number;
  edges: number;
  files: string[];
}

/** Options of importGraph. */
export interface ImportOptions {
  /** "jsonl" (default), "csv" (a directory holding nodes.csv and optionally relationships.csv) or "parquet" (a directory holding vertices.parquet and optionally edges.parquet, as exportGraph writes them; needs the optional dependency hyparquet). */
  format?: 'jsonl' | 'csv' | 'parquet';
  /** Commit every this many records instead of once at the end. */
  batchSize?: number;
  /** Keep each node's file id under this property instead of returning the mapping. */
  idProperty?: string;
  /** false: do not build the mapping from file ids (saves memory on large imports). */
  mapping?: boolean;
  /** Called with bytes read and bytes in all; it must not call the database. */
  onProgress?: ProgressCallback;
}

/** What importGraph read. */
export interface ImportSummary {
  nodes: number;
  edges: number;
  /** Transactions committed. */
  batches: number;
  /** File node id (a number for jsonl, a string for csv) to the new id; null with idProperty or mapping: false. */
  nodeIds: Map<number | string, Id> | null;
}

/** The error importGraph throws for a malformed file: where it stopped, and what stayed committed. */
export interface ImportError extends Error {
  code: 'GenericFailure';
  file?: string;
  line?: number;
  column?: number;
  batchesCommitted: number;
}

/** Options of backup. */
export interface BackupOptions {
  /** Replace an existing target. */
  overwrite?: boolean;
  /** Called between page copies, with the database free: it may read and write it. */
  onProgress?: ProgressCallback;
}

/** What backup copied. */
export interface BackupSummary {
  pages: number;
  /** Times the copy started over because a commit landed between page copies. */
  restarts: number;
}

declare global {
  interface SymbolConstructor {
    readonly dispose: unique symbol;
  }
}

/**
 * An open database file with its write-ahead log. `close()` (or `using`) lets it go at once;
 * otherwise it lives until it and every transaction and query builder made from it are collected.
 */
export class TandrelDB {
  /** Opens or creates the database at `path` (the log is `path` + ".wal"). */
  constructor(path: string, options?: OpenOptions | null);

  /** Adds an edge and commits it; returns its id. */
  addEdge(sourceNodeId: Id, targetNodeId: Id, label: string, properties?: PropertiesInput | null): Id;
  /** Adds a node and commits it; returns its id. */
  addNode(labels: string[], properties?: PropertiesInput | null): Id;
  /** Begins the engine's one explicit transaction; fails while another is open. */
  beginTransaction(): TandrelTransaction;
  /** Breadth-first traversal up to `maxDepth` hops, start node included at depth 0. */
  bfsTraversal(startNodeId: Id, maxDepth: number): BfsResult[];
  /** Copies committed pages into the database file and empties the log. */
  checkpoint(): void;
  /** Number of edges per type name. */
  countEdgesByType(): CountMap;
  /** Number of edges whose type is `edgeType` (exact match). */
  countEdgesWithType(edgeType: string): number;
  /** Number of edges ending at the node. */
  countIncomingEdges(nodeId: Id): number;
  /** Number of nodes per label. */
  countNodesByLabel(): CountMap;
  /** Number of nodes carrying `label`. */
  countNodesWithLabel(label: string): number;
  /** Number of edges starting at the node. */
  countOutgoingEdges(nodeId: Id): number;
  /** In, out and total degree of every node. */
  degreeDistribution(): JsDegreeDistribution;
  /** Deletes an edge and commits. */
  deleteEdge(edgeId: Id): void;
  /** Deletes a node with its edges and commits. */
  deleteNode(nodeId: Id): void;
  /** The given nodes with the edges among them. */
  extractInducedSubgraph(nodeIds: Id[]): JsSubgraph;
  /** The region within `depth` hops of the start nodes; `direction` applies only with `edgeTypes`. */
  extractSubgraph(startNodeIds: Id[], depth: number, edgeTypes?: string[] | null, direction?: EdgeDirectionWord | null): JsSubgraph;
  /** Nearest ancestor over `edgeType` edges carrying `label`, or null. */
  findAncestorByLabel(startNodeId: Id, label: string, edgeType: string): Id | null;
  /** Nodes whose degree of the given kind is at least `minDegree`, highest first. */
  findHubs(minDegree: number, degreeType: 'in' | 'out' | 'total'): HubNode[];
  /** Nodes without any edge. */
  findIsolatedNodes(): Id[];
  /** Nodes without edges in `direction` ("both": edges in one direction only). */
  findLeafNodes(direction: EdgeDirectionWord): Id[];
  /**
   * Every simple path from start to end over outgoing edges. The bounds count nodes, not edges:
   * a path of k edges is reported when minDepth <= k + 1 <= maxDepth (so [1, 2] finds direct edges).
   */
  findPaths(startNodeId: Id, endNodeId: Id, minDepth: number, maxDepth: number, edgeTypes?: string[] | null): Id[][];
  /** Writes cached pages to the database file. */
  flush(): void;
  /** Every node id, ascending. */
  getAllNodeIdsOrdered(): Id[];
  /** Ancestors over `edgeType` edges in breadth-first order, up to `maxDepth` levels when given. */
  getAncestors(startNodeId: Id, edgeType: string, maxDepth?: number | null): Id[];
  /** Average total degree. */
  getAverageDegree(): number;
  /** Nearest "File" ancestor over "CONTAINS" edges; throws when there is none. */
  getContainingFile(nodeId: Id): Id;
  /** Directed density: edges / (n * (n - 1)). */
  getDensity(): number;
  /** Descendants over `edgeType` edges in breadth-first order, up to `maxDepth` levels when given. */
  getDescendants(startNodeId: Id, edgeType: string, maxDepth?: number | null): Id[];
  /** The edge; throws when there is none. */
  getEdge(edgeId: Id): TandrelEdge;
  /** The `n` smallest node ids. */
  getFirstNNodes(n: number): Id[];
  /** The smallest node id, or null. */
  getFirstNode(): Id | null;
  /** Ids of the edges ending at the node, in chain order (newest first). */
  getIncomingEdges(nodeId: Id): Id[];
  /** Source nodes of the node's incoming edges. */
  getIncomingNeighbors(nodeId: Id): Id[];
  /** The `n` largest node ids, largest first. */
  getLastNNodes(n: number): Id[];
  /** The largest node id, or null. */
  getLastNode(): Id | null;
  /** Target nodes of the node's outgoing edges. */
  getNeighbors(nodeId: Id): Id[];
  /** Distinct nodes reached by three outgoing hops, in discovery order. */
  getNeighborsThreeHops(nodeId: Id): Id[];
  /** Distinct nodes two outgoing hops away that are not direct neighbours, unordered. */
  getNeighborsTwoHops(nodeId: Id): Id[];
  /** The node, or null when there is none. */
  getNode(nodeId: Id): TandrelNode | null;
  /** Ids of the nodes carrying `label`. */
  getNodesByLabel(label: string): Id[];
  /** Node ids from `start` (inclusive), ascending. */
  getNodesFrom(start: Id): Id[];
  /** Node ids with start <= id <= end, ascending. */
  getNodesInRange(start: Id, end: Id): Id[];
  /** Node ids up to `end`, ascending. */
  getNodesTo(end: Id): Id[];
  /** Ids of the edges starting at the node, in chain order (newest first). */
  getOutgoingEdges(nodeId: Id): Id[];
  /** Number of live edges. */
  getTotalEdgeCount(): number;
  /** Number of live nodes. */
  getTotalNodeCount(): number;
  /** Every match of a path-shaped pattern. */
  matchPattern(pattern: JsPattern): JsMatch[];
  /** A new query builder over this database. */
  query(): QueryBuilder;
  /** Removes a property of a node and commits. */
  removeNodeProperty(nodeId: Id, key: string): void;
  /** Sets a property of a node and commits. */
  setNodeProperty(nodeId: Id, key: string, value: TandrelPropertyValueInput): void;
  /** A shortest path from start to end (both included), or null. */
  shortestPath(startNodeId: Id, endNodeId: Id, edgeTypes?: string[] | null): Id[] | null;
  /** The in-memory file header. */
  getHeader(): HeaderState;
  /**
   * Checks the file page by page; problems are reported, not thrown. `options` is required: pass
   * `{}`. While a transaction is open, comparing the indexes (`verifyIndexes`, on by default)
   * throws: they hold its uncommitted changes.
   */
  verifyIntegrity(options: IntegrityOptions): IntegrityReport;
  /** Performance counters. */
  getMetrics(): Metrics;
  /** Indexes nodes with `label` by the value of property `key`; committed, or part of the open transaction. */
  createPropertyIndex(label: string, key: string): void;
  /** Drops the property index of (`label`, `key`). */
  dropPropertyIndex(label: string, key: string): void;
  /** Every (label, key) that has a property index. */
  listPropertyIndexes(): PropertyIndexKey[];
  /** Writes the committed graph to `path` in the chosen format, record by record. */
  exportGraph(path: string, options?: ExportOptions | null): ExportSummary;
  /** Reads a graph from `path` into this database, all or nothing per transaction; throws an ImportError naming file, line and column. */
  importGraph(path: string, options?: ImportOptions | null): ImportSummary;
  /** Writes a consistent copy of the committed database to a new file at `path`. */
  backup(path: string, options?: BackupOptions | null): BackupSummary;
  /**
   * Lets this object's hold on the engine go at once: an open transaction begun here is rolled
   * back, and once no other object of the process holds the engine its files are closed and
   * another process can open them. Every later call on this object, its transactions and its
   * query builders throws "The database is closed". Closing again does nothing.
   */
  close(): void;
  /** Runs `fn` in a transaction: commits when it returns (and returns its result), rolls back and rethrows when it throws. */
  transaction<T>(fn: (tx: TandrelTransaction) => T): T;
  /** `close()`, for `using db = new TandrelDB(path)`. */
  [Symbol.dispose](): void;
}

/**
 * An explicit transaction made by `TandrelDB.beginTransaction`. Its writes are visible at once to
 * every reader of the same database (there is no isolation), become durable only at `commit`, and
 * `rollback` undoes them. Once ended, every method but `id` throws. Collected while open, or open
 * when its database object is closed, it is rolled back.
 */
export class TandrelTransaction {
  /** Not constructible from JavaScript: throws. */
  private constructor();

  /** Adds an edge inside the transaction; returns its id. */
  addEdge(sourceNodeId: Id, targetNodeId: Id, label: string, properties?: PropertiesInput | null): Id;
  /** Adds a node inside the transaction; returns its id. */
  addNode(labels: string[], properties?: PropertiesInput | null): Id;
  /** As `TandrelDB.bfsTraversal`. */
  bfsTraversal(startNodeId: Id, maxDepth: number): BfsResult[];
  /** Makes the transaction's writes durable and ends it. */
  commit(): void;
  /** As `TandrelDB.countIncomingEdges`. */
  countIncomingEdges(nodeId: Id): number;
  /** As `TandrelDB.countOutgoingEdges`. */
  countOutgoingEdges(nodeId: Id): number;
  /** Deletes an edge inside the transaction. */
  deleteEdge(edgeId: Id): void;
  /** Deletes a node with its edges inside the transaction. */
  deleteNode(nodeId: Id): void;
  /** As `TandrelDB.getAllNodeIdsOrdered`. */
  getAllNodeIdsOrdered(): Id[];
  /** As `TandrelDB.getEdge`. */
  getEdge(edgeId: Id): TandrelEdge;
  /** As `TandrelDB.getFirstNNodes`. */
  getFirstNNodes(n: number): Id[];
  /** As `TandrelDB.getFirstNode`. */
  getFirstNode(): Id | null;
  /** As `TandrelDB.getIncomingEdges`. */
  getIncomingEdges(nodeId: Id): Id[];
  /** As `TandrelDB.getIncomingNeighbors`. */
  getIncomingNeighbors(nodeId: Id): Id[];
  /** As `TandrelDB.getLastNNodes`. */
  getLastNNodes(n: number): Id[];
  /** As `TandrelDB.getLastNode`. */
  getLastNode(): Id | null;
  /** As `TandrelDB.getNeighbors`. */
  getNeighbors(nodeId: Id): Id[];
  /** As `TandrelDB.getNeighborsThreeHops`. */
  getNeighborsThreeHops(nodeId: Id): Id[];
  /** As `TandrelDB.getNeighborsTwoHops`. */
  getNeighborsTwoHops(nodeId: Id): Id[];
  /** As `TandrelDB.getNode`. */
  getNode(nodeId: Id): TandrelNode | null;
  /** As `TandrelDB.getNodesByLabel`. */
  getNodesByLabel(label: string): Id[];
  /** As `TandrelDB.getNodesFrom`. */
  getNodesFrom(start: Id): Id[];
  /** As `TandrelDB.getNodesInRange`. */
  getNodesInRange(start: Id, end: Id): Id[];
  /** As `TandrelDB.getNodesTo`. */
  getNodesTo(end: Id): Id[];
  /** As `TandrelDB.getOutgoingEdges`. */
  getOutgoingEdges(nodeId: Id): Id[];
  /** The transaction id; readable after the end too. */
  id(): number;
  /** Removes a property of a node inside the transaction. */
  removeNodeProperty(nodeId: Id, key: string): void;
  /** Undoes the transaction's writes and ends it. */
  rollback(): void;
  /** Sets a property of a node inside the transaction. */
  setNodeProperty(nodeId: Id, key: string, value: TandrelPropertyValueInput): void;
}

/** A query described by chained calls and run by `getIds` / `getNodes`; setters return `this`. */
export class QueryBuilder {
  /** Not constructible from JavaScript: throws. */
  private constructor();

  /** Runs the query: start nodes, result ids and whether the limit cut them. */
  getIds(): JsQueryResult;
  /** Runs the query and returns the result nodes. */
  getNodes(): TandrelNode[];
  /** Keeps at most `n` result nodes (the last call wins). */
  limit(n: number): this;
  /** Starts from these node ids (replaces any earlier start). */
  startFrom(nodeIds: Id[]): this;
  /** Starts from the nodes carrying `label`. */
  startFromLabel(label: string): this;
  /** Starts from the `label` nodes whose property `key` holds the string `value`. */
  startFromProperty(label: string, key: string, value: string): this;
  /**
   * One breadth-first step of `depth` hops; "both" and "incoming" are recognised, any other word
   * walks outgoing. A query has at most one step: a second call replaces the first.
   */
  traverse(edgeTypes: string[], direction: string, depth: number): this;
}

/** The page size of database files: 8192. */
export function getDefaultPageSize(): number;

/**
 * Plain values to typed ones: whole numbers from -2147483648 to 4294967295 become "int", other
 * finite numbers "float", strings "string", booleans "bool", Buffers, Uint8Arrays and
 * ArrayBuffers "bytes"; `{ type, value }` objects are kept. Anything else throws a TypeError
 * (code "InvalidArg"). Keys holding `undefined` are left out.
 */
export function toProperties(values: { [key: string]: PlainPropertyValue | undefined }): Properties;

/** Typed values (a node's or edge's `properties`) to plain ones. */
export function fromProperties(properties: Properties): { [key: string]: PlainPropertyResult };
