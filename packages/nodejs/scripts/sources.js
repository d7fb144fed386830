'use strict';
// The source list of binding.gyp, made at configure time so that a new file under src/ or in
// the engine is built without editing the list. The engine's sources come from core/ inside
// the packed package, or from packages/core in the repository.
//
//   node scripts/sources.js sources   every .cpp of the add-on and the engine
//   node scripts/sources.js include   the engine's include directory
const fs = require('node:fs');
const path = require('node:path');

const packageDir = path.resolve(__dirname, '..');

function engineDir() {
  const shipped = path.join(packageDir, 'core', 'src');
  if (fs.existsSync(shipped)) return shipped;
  return path.join(packageDir, '..', 'core', 'src');
}

function listFiles(dir, keep) {
  const out = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(...listFiles(full, keep));
    else if (keep(entry.name)) out.push(full);
  }
  return out.sort();
}

// Paths relative to the package directory with forward slashes, as gyp wants them.
function relative(file) {
  return path.relative(packageDir, file).split(path.sep).join('/');
}

function sources() {
  const cpp = (name) => name.endsWith('.cpp');
  return [...listFiles(path.join(packageDir, 'src'), cpp), ...listFiles(engineDir(), cpp)].map(relative);
}

module.exports = { engineDir, listFiles, sources };

if (require.main === module) {
  const what = process.argv[2];
  if (what === 'sources') console.log(sources().join('\n'));
  else if (what === 'include') console.log(relative(engineDir()));
  else {
    console.error('usage: node scripts/sources.js sources|include');
    process.exit(2);
  }
}
