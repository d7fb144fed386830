'use strict';
// Runs every built engine benchmark (Release build of `npm install`), then the add-on's
// JavaScript call-overhead benchmark. Extra arguments go to each engine benchmark, e.g.
// `npm run bench -- --benchmark_filter=GetNode`.
const fs = require('node:fs');
const path = require('node:path');
const { root, buildDir, run } = require('./common');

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
