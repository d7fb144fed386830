'use strict';
// Loads the native add-on built by `npm install` at the repository root.
const path = require('node:path');

// TANDREL_ADDON_PATH points the loader at another build of the add-on (the sanitizer stage of
// CI uses it); normally the module comes from packages/nodejs/build.
const modulePath = process.env.TANDREL_ADDON_PATH || path.join(__dirname, 'build', 'tandrel.node');

let addon;
try {
  addon = require(modulePath);
} catch (err) {
  if (err && err.code === 'MODULE_NOT_FOUND' && !process.env.TANDREL_ADDON_PATH) {
    const error = new Error(
      `The Tandrel native add-on has not been built (${modulePath} is missing). ` +
        'Run `npm install` at the repository root to build it.',
    );
    error.code = 'TANDREL_ADDON_NOT_BUILT';
    error.cause = err;
    throw error;
  }
  throw err;
}

// Parquet export is written in JavaScript around the engine's consistent snapshot.
require('./lib/parquet').install(addon.TandrelDB);

module.exports = addon;
