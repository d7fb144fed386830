'use strict';
// Runs the JavaScript tests against the Linux x64 prebuild on an older glibc than this
// machine's: Debian 11's (2.31, before the pthread functions moved into libc). apt fetches
// Debian 11's C and C++ libraries into build/old-glibc with a private package state (nothing
// on the system changes), and a copy of this Node.js is pointed at them with patchelf.
// Needs apt-get, dpkg-deb, patchelf and access to deb.debian.org.
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { root, run } = require('./common');

const suite = 'bullseye';
const base = path.join(root, 'build', 'old-glibc');
const sysroot = path.join(base, 'root');
const libDirs = [path.join(sysroot, 'lib', 'x86_64-linux-gnu'), path.join(sysroot, 'usr', 'lib', 'x86_64-linux-gnu')];
const loader = path.join(libDirs[0], 'ld-linux-x86-64.so.2');
const prebuild = path.join(root, 'packages', 'nodejs', 'prebuilds', 'linux-x64', 'node.napi.glibc.node');

if (process.platform !== 'linux' || process.arch !== 'x64') {
  console.log('old-glibc test skipped: it runs on Linux x64 only');
  process.exit(0);
}
if (!fs.existsSync(prebuild)) {
  console.error(`${path.relative(root, prebuild)} is missing: run \`npm install\` first`);
  process.exit(1);
}
for (const tool of ['apt-get', 'dpkg-deb', 'patchelf']) {
  if (spawnSync(tool, ['--version'], { stdio: 'ignore' }).error) {
    console.error(`${tool} is not installed`);
    process.exit(1);
  }
}

if (!fs.existsSync(loader)) {
  for (const d of ['lists/partial', 'cache/archives/partial', 'debs']) fs.mkdirSync(path.join(base, d), { recursive: true });
  fs.writeFileSync(path.join(base, 'sources.list'), `deb [trusted=yes] http://deb.debian.org/debian ${suite} main\n`);
  fs.writeFileSync(path.join(base, 'status'), '');
  const apt = [
    `Dir::Etc::SourceList=${path.join(base, 'sources.list')}`, 'Dir::Etc::SourceParts=/dev/null',
    `Dir::State::Lists=${path.join(base, 'lists')}`, `Dir::Cache=${path.join(base, 'cache')}`,
    `Dir::State::Status=${path.join(base, 'status')}`, 'APT::Architecture=amd64', 'APT::Architectures=amd64',
  ].flatMap((o) => ['-o', o]);
  run('apt-get', [...apt, 'update', '-q']);
  run('apt-get', [...apt, 'download', 'libc6', 'libstdc++6', 'libgcc-s1'], { cwd: path.join(base, 'debs') });
  for (const deb of fs.readdirSync(path.join(base, 'debs')).filter((f) => f.endsWith('.deb'))) {
    run('dpkg-deb', ['-x', path.join(base, 'debs', deb), sysroot]);
  }
}

const node = path.join(base, 'node');
fs.copyFileSync(process.execPath, node);
fs.chmodSync(node, 0o755);
run('patchelf', ['--set-interpreter', fs.realpathSync(loader), '--set-rpath', libDirs.join(':'), node]);
run(node, ['-p', "'Node.js ' + process.version + ' on glibc ' + process.report.getReport().header.glibcVersionRuntime"]);

const testDir = path.join(root, 'packages', 'nodejs', 'test');
const files = fs.readdirSync(testDir).filter((f) => f.endsWith('.test.js')).sort().map((f) => path.join(testDir, f));
run(node, ['--expose-gc', '--test', ...files], { env: { ...process.env, TANDREL_ADDON_PATH: prebuild } });
console.log('the JavaScript tests pass against the prebuild on the older glibc');
