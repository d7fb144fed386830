// Declarations of the ES module face (index.mjs): the names of index.d.ts.
import * as tandrel from './index.js';

export * from './index.js';
export default tandrel;
