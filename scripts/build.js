'use strict';
// Configures and builds the engine, its tests and benchmarks, and the add-on (Release).
const { buildDir, jobs, run } = require('./common');

run('cmake', ['-S', '.', '-B', buildDir, '-G', 'Ninja', '-DCMAKE_BUILD_TYPE=Release']);
run('cmake', ['--build', buildDir, '-j', jobs]);
