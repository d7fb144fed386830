'use strict';
// Shared helpers of the build and test scripts: where the build lives and how to run a step.
const { spawnSync } = require('node:child_process');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const buildDir = process.env.TANDREL_BUILD_DIR || path.join(root, 'build', 'release');
const jobs = String(Math.max(1, Math.min(os.cpus().length, 8)));

function run(cmd, args, options = {}) {
  console.log(`> ${cmd} ${args.join(' ')}`);
  const r = spawnSync(cmd, args, { stdio: 'inherit', cwd: root, ...options });
  if (r.error) {
    console.error(`failed to start ${cmd}: ${r.error.message}`);
    process.exit(1);
  }
  if (r.status !== 0) process.exit(r.status === null ? 1 : r.status);
}

module.exports = { root, buildDir, jobs, run };
