// The package imported as an ES module, through its own name: `npm test` type-checks that the
// `import` condition of the exports map leads to declarations of the same names.
import tandrel, { TandrelDB, getDefaultPageSize, type TandrelNode } from 'tandrel';

const db: TandrelDB = new TandrelDB('/tmp/esm-example.db');
const id: number = db.addNode(['File'], { path: { type: 'string', value: 'a.js' } });
const node: TandrelNode | null = db.getNode(id);
const pageSize: number = getDefaultPageSize();
const same: typeof TandrelDB = tandrel.TandrelDB;
console.log(node?.labels, pageSize, same === TandrelDB);
