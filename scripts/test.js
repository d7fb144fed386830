'use strict';
// Builds and runs the engine tests through ctest, type-checks the add-on's declarations against
// a typed example, runs the JavaScript tests with node's test runner, then checks that the
// packed package installs into an empty project.
const fs = require('node:fs');
const path = require('node:path');
const { root, buildDir, jobs, run, configure } = require('./common');

configure({ TANDREL_BUILD_TESTS: 'ON' });
run('cmake', ['--build', buildDir, '-j', jobs]);
run('ctest', ['--test-dir', buildDir, '--output-on-failure', '-j', jobs]);

const tsc = path.join(root, 'node_modules', 'typescript', 'bin', 'tsc');
const examples = path.join(root, 'packages', 'nodejs', 'examples');
if (fs.existsSync(tsc)) {
  // The CommonJS declarations, then the ES module ones reached through the exports map.
  run(process.execPath, [tsc, '--noEmit', '-p', path.join(examples, 'tsconfig.json')]);
  run(process.execPath, [tsc, '--noEmit', '-p', path.join(examples, 'tsconfig.esm.json')]);
} else console.log('typescript is not installed (run `npm install`): declarations not checked');

const testDir = path.join(root, 'packages', 'nodejs', 'test');
const files = fs.existsSync(testDir)
  ? fs.readdirSync(testDir).filter((f) => f.endsWith('.test.js')).sort().map((f) => path.join(testDir, f))
  : [];
if (files.length > 0) run(process.execPath, ['--test', '--expose-gc', ...files]);
else console.log('no JavaScript tests yet');

run(process.execPath, [path.join(root, 'scripts', 'package-test.js'), '--prebuild']);
