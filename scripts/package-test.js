'use strict';
// Packs packages/nodejs and installs the tarball into an empty project, offline (its one
// dependency, node-gyp-build, is in npm's cache since the root `npm install`), then checks that
// `require('tandrel')` and `import` work there.
//   --prebuild  the tarball as packed: the prebuilt add-on must be used, nothing compiled
//   --source    the tarball without prebuilds/: the install must build the add-on from source
// Both when neither is given.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { root, jobs } = require('./common');

const args = process.argv.slice(2);
const both = !args.includes('--prebuild') && !args.includes('--source');
const npm = process.platform === 'win32' ? 'npm.cmd' : 'npm';
const pkgDir = path.join(root, 'packages', 'nodejs');

if (!fs.existsSync(path.join(pkgDir, 'prebuilds', `${process.platform}-${process.arch}`))) {
  console.log(`package test skipped: no prebuild for ${process.platform}-${process.arch} is built here`);
  process.exit(0);
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tandrel-pack-'));
process.on('exit', () => fs.rmSync(work, { recursive: true, force: true }));

// A clean environment: no add-on override, no forced source build.
const env = { ...process.env, JOBS: jobs, TANDREL_PACK_FOR_HOST: '1' };
for (const key of Object.keys(env)) {
  if (key === 'TANDREL_ADDON_PATH' || key === 'TANDREL_BUILD_FROM_SOURCE' || /^npm_config_build_from_source$/i.test(key)) {
    delete env[key];
  }
}

function step(what, cmd, cmdArgs, cwd) {
  console.log(`> ${what}`);
  const r = spawnSync(cmd, cmdArgs, { cwd, env, encoding: 'utf8' });
  if (r.error || r.status !== 0) {
    process.stdout.write(r.stdout || '');
    process.stderr.write(r.stderr || '');
    console.error(`package test failed: ${what}${r.error ? ` (${r.error.message})` : ''}`);
    process.exit(1);
  }
  return r.stdout;
}

// The pack check's notes go to stderr, so stdout holds npm's JSON alone.
const packed = JSON.parse(step('npm pack', npm, ['pack', '--json', '--pack-destination', work], pkgDir));
const tarball = path.join(work, packed[0].filename);
console.log(`  ${packed[0].filename}: ${packed[0].entryCount} files, ${(packed[0].size / 1024).toFixed(0)} KiB`);

// What a user's first program does, once through require and once through import.
const useCjs = `
const assert = require('node:assert');
const { TandrelDB } = require('tandrel');
const db = new TandrelDB(process.argv[1]);
const id = db.addNode(['File'], { path: { type: 'string', value: 'a.js' } });
assert.deepStrictEqual(db.getNode(id).properties.path, { type: 'string', value: 'a.js' });
`;
const useEsm = `
import assert from 'node:assert';
import { createRequire } from 'node:module';
import tandrel, { TandrelDB, getDefaultPageSize } from 'tandrel';
const cjs = createRequire(import.meta.url)('tandrel');
assert.strictEqual(TandrelDB, cjs.TandrelDB);
assert.strictEqual(tandrel, cjs);
assert.strictEqual(getDefaultPageSize(), 8192);
const db = new TandrelDB(process.argv[1]);
assert.strictEqual(db.getTotalNodeCount(), 1);
`;

function installAndUse(name, tgz) {
  const app = path.join(work, name);
  fs.mkdirSync(app);
  fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name, private: true }));
  step(`npm install --offline ${path.basename(tgz)} (${name})`, npm,
    ['install', '--offline', '--no-audit', '--no-fund', '--foreground-scripts', tgz], app);
  const db = path.join(app, 'graph.db');
  step(`require('tandrel') (${name})`, process.execPath, ['-e', useCjs, db], app);
  step(`import from 'tandrel' (${name})`, process.execPath, ['--input-type=module', '-e', useEsm, db], app);
  return path.join(app, 'node_modules', 'tandrel');
}

if (both || args.includes('--prebuild')) {
  const installed = installAndUse('from-prebuild', tarball);
  if (fs.existsSync(path.join(installed, 'build'))) {
    console.error('package test failed: the install compiled the add-on although a prebuild fits');
    process.exit(1);
  }
}

if (both || args.includes('--source')) {
  const unpacked = path.join(work, 'unpacked');
  fs.mkdirSync(unpacked);
  step('unpack the tarball', 'tar', ['-xzf', tarball, '-C', unpacked]);
  fs.rmSync(path.join(unpacked, 'package', 'prebuilds'), { recursive: true, force: true });
  const sourceOnly = path.join(work, 'tandrel-source-only.tgz');
  step('pack it again without prebuilds/', 'tar', ['-czf', sourceOnly, '-C', unpacked, 'package']);
  const started = Date.now();
  const installed = installAndUse('from-source', sourceOnly);
  if (!fs.existsSync(path.join(installed, 'build', 'Release', 'tandrel.node'))) {
    console.error('package test failed: no add-on was built from source');
    process.exit(1);
  }
  console.log(`  built from source and used in ${((Date.now() - started) / 1000).toFixed(0)} s`);
}
console.log('package test passed');
