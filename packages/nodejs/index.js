'use strict';
// Loads the native add-on. node-gyp-build looks in build/Release first (the repository's
// `npm install`, or the package's build from source at install time), then in
// prebuilds/<platform>-<arch> for the prebuilt binary that fits this platform.
const fs = require('node:fs');
const path = require('node:path');

function addonError(code, message, cause) {
  const error = new Error(message, { cause });
  error.code = code;
  return error;
}

// In the repository the add-on comes from its root `npm install`; an installed package builds
// it at install time, which `npm rebuild` repeats.
function notBuilt(cause) {
  if (fs.existsSync(path.join(__dirname, '..', 'core', 'CMakeLists.txt'))) {
    return addonError('TANDREL_ADDON_NOT_BUILT',
      'The Tandrel native add-on has not been built. Run `npm install` at the repository root to build it.', cause);
  }
  const target = `${process.platform}-${process.arch}, Node.js ${process.versions.node}`;
  return addonError('TANDREL_ADDON_NOT_BUILT',
    `Tandrel has no native add-on for this platform (${target}): no prebuilt binary fits and none was built ` +
      'from source when the package was installed. Run `npm rebuild tandrel` with a C++20 compiler, make and ' +
      'Python 3 installed to build it.', cause);
}

function loadAddon() {
  // TANDREL_ADDON_PATH points the loader at another build of the add-on (the sanitizer stage of
  // CI uses it).
  const override = process.env.TANDREL_ADDON_PATH;
  if (override) return require(override);
  let file;
  try {
    file = require('node-gyp-build').path(__dirname);
  } catch (err) {
    throw notBuilt(err);
  }
  try {
    return require(file);
  } catch (err) {
    throw addonError(err.code, `The Tandrel native add-on ${file} cannot be loaded here (${err.message.trim()}). ` +
      'Run `npm rebuild tandrel --build-from-source` to build one for this system.', err);
  }
}

const addon = loadAddon();

module.exports = require('./lib')(addon);
