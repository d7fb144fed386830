'use strict';
// Runs the engine tests through ctest, then the JavaScript tests with node's test runner.
const fs = require('node:fs');
const path = require('node:path');
const { root, buildDir, jobs, run } = require('./common');

run('ctest', ['--test-dir', buildDir, '--output-on-failure', '-j', jobs]);

const testDir = path.join(root, 'packages', 'nodejs', 'test');
const files = fs.existsSync(testDir)
  ? fs.readdirSync(testDir).filter((f) => f.endsWith('.test.js')).map((f) => path.join(testDir, f))
  : [];
if (files.length > 0) run(process.execPath, ['--test', '--expose-gc', ...files]);
else console.log('no JavaScript tests yet');
