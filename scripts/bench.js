'use strict';
// Builds and runs every engine benchmark (in the Release build of `npm install`), then the add-on's
// JavaScript call-overhead benchmark. Extra arguments go to each engine benchmark, e.g.
// `npm run bench -- --benchmark_filter=GetNode`.
const fs = require('node:fs');
const path = require('node:path');
const { root, buildDir, jobs, run, configure } = require('./common');

configure({ TANDREL_BUILD_BENCH: 'ON' });
run('cmake', ['--build', buildDir, '-j', jobs]);

const benchDirs = [path.join(buildDir, 'packages', 'core'), path.join(buildDir, 'packages', 'nodejs')];
const extra = process.argv.slice(2);
let ran = 0;
for (const dir of benchDirs) {
  if (!fs.existsSync(dir)) continue;
  for (const name of fs.readdirSync(dir).sort()) {
    const file = path.join(dir, name);
    if (!name.endsWith('_bench') || !fs.statSync(file).isFile()) continue;
    run(file, extra);
    ran += 1;
  }
}
if (ran === 0) console.log(`no engine benchmarks built in ${buildDir} (is Google Benchmark installed?)`);
run(process.execPath, [path.join(root, 'packages', 'nodejs', 'bench', 'call_overhead.js')]);
