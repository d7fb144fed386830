'use strict';
// Runs the engine tests through ctest, type-checks the add-on's declarations against a typed
// example, then runs the JavaScript tests with node's test runner.
const fs = require('node:fs');
const path = require('node:path');
const { root, buildDir, jobs, run } = require('./common');

run('ctest', ['--test-dir', buildDir, '--output-on-failure', '-j', jobs]);

const tsc = path.join(root, 'node_modules', 'typescript', 'bin', 'tsc');
const tsconfig = path.join(root, 'packages', 'nodejs', 'examples', 'tsconfig.json');
if (fs.existsSync(tsc)) run(process.execPath, [tsc, '--noEmit', '-p', tsconfig]);
else console.log('typescript is not installed (run `npm install`): declarations not checked');

const testDir = path.join(root, 'packages', 'nodejs', 'test');
const files = fs.existsSync(testDir)
  ? fs.readdirSync(testDir).filter((f) => f.endsWith('.test.js')).sort().map((f) => path.join(testDir, f))
  : [];
if (files.length > 0) run(process.execPath, ['--test', '--expose-gc', ...files]);
else console.log('no JavaScript tests yet');
