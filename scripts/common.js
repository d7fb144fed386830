'use strict';
// Shared helpers of the build and test scripts: where the build lives and how to run a step.
const { spawnSync } = require('node:child_process');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const buildDir = process.env.TANDREL_BUILD_DIR || path.join(root, 'build', 'release');
// TANDREL_JOBS caps the build's parallelism on a shared machine.
const jobs = String(process.env.TANDREL_JOBS || Math.max(1, Math.min(os.cpus().length, 8)));

function run(cmd, args, options = {}) {
  console.log(`> ${cmd} ${args.join(' ')}`);
  const r = spawnSync(cmd, args, { stdio: 'inherit', cwd: root, ...options });
  if (r.error) {
    console.error(`failed to start ${cmd}: ${r.error.message}`);
    process.exit(1);
  }
  if (r.status !== 0) process.exit(r.status === null ? 1 : r.status);
}

// (Re)configures the Release build with the given options; the other cached options stay, so
// that `npm install`, `npm test` and `npm run bench:engine` each add only what they need.
function configure(options) {
  // The add-on goes where the loader looks first (node-gyp's layout), also in a build directory
  // configured before it moved there.
  const addonDir = path.join(root, 'packages', 'nodejs', 'build', 'Release');
  const defs = Object.entries({ TANDREL_ADDON_OUTPUT_DIR: addonDir, ...options }).map(([k, v]) => `-D${k}=${v}`);
  run('cmake', ['-S', '.', '-B', buildDir, '-G', 'Ninja', '-DCMAKE_BUILD_TYPE=Release', ...defs]);
}

// Runs the JavaScript tests with a Node.js that starts through a wrapper command (qemu-user).
// One file at a time and in-process: node's test runner would start each file as a child
// process, which scripts/exec-shim.js cannot reach from inside the runner. The wrapper is given
// by absolute path, as a test may start a child with a PATH of its own.
function runTestsThrough(wrapper, node, env) {
  const testDir = path.join(root, 'packages', 'nodejs', 'test');
  const shim = path.join(__dirname, 'exec-shim.js');
  const childEnv = { ...process.env, ...env, TANDREL_EXEC_WRAPPER: JSON.stringify(wrapper),
    NODE_OPTIONS: `--require ${shim}` };
  const failed = [];
  for (const f of require('node:fs').readdirSync(testDir).filter((n) => n.endsWith('.test.js')).sort()) {
    console.log(`> ${f}`);
    const r = spawnSync(wrapper[0], [...wrapper.slice(1), node, '--expose-gc', path.join(testDir, f)],
      { stdio: 'inherit', cwd: root, env: childEnv });
    if (r.status !== 0) failed.push(f);
  }
  if (failed.length > 0) {
    console.error(`failed: ${failed.join(', ')}`);
    process.exit(1);
  }
}

module.exports = { root, buildDir, jobs, run, configure, runTestsThrough };
