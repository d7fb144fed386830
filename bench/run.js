'use strict';
// `npm run bench`: installs the peers into bench/node_modules on first use (they are dev
// dependencies of bench/ only, never of the main install), checks that the add-on is built,
// then runs the comparison with the garbage collector exposed. Arguments go to compare.js,
// e.g. `npm run bench -- --scale 10`.
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const benchDir = __dirname;
const root = path.resolve(benchDir, '..');

function run(cmd, args, options = {}) {
  const r = spawnSync(cmd, args, { stdio: 'inherit', ...options });
  if (r.error) {
    console.error(`failed to start ${cmd}: ${r.error.message}`);
    process.exit(1);
  }
  if (r.status !== 0) process.exit(r.status === null ? 1 : r.status);
}

// The stores, and the chart's renderer (Vega-Lite to SVG, resvg to PNG).
const peers = ['better-sqlite3', 'kuzu', 'graphology', 'graphology-traversal', 'graphology-shortest-path', 'vega',
  'vega-lite', '@resvg/resvg-js'];
if (!peers.every((name) => fs.existsSync(path.join(benchDir, 'node_modules', name)))) {
  console.log('> npm install --prefix bench (the stores Tandrel is compared with)');
  const npm = process.platform === 'win32' ? 'npm.cmd' : 'npm';
  run(npm, ['install', '--prefix', benchDir, '--no-audit', '--no-fund'], { cwd: root });
}

const addon = process.env.TANDREL_ADDON_PATH || path.join(root, 'packages', 'nodejs', 'build', 'Release', 'tandrel.node');
if (!fs.existsSync(addon)) {
  console.error(`The Tandrel add-on is not built (${addon} is missing): run \`npm install\` at the repository root.`);
  process.exit(1);
}

run(process.execPath, ['--expose-gc', path.join(benchDir, 'compare.js'), ...process.argv.slice(2)], { cwd: root });
