'use strict';
// Configures and builds what a user of the checkout needs first (Release): the engine, the
// add-on, and on Linux the portable copy of the add-on that the npm package ships. The engine
// tests build in `npm test`, the benchmarks in `npm run bench:engine`.
const { configure, buildDir, jobs, run } = require('./common');

configure({ TANDREL_BUILD_TESTS: 'OFF', TANDREL_BUILD_BENCH: 'OFF' });
run('cmake', ['--build', buildDir, '-j', jobs]);
