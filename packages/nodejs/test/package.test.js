'use strict';
// The package around the add-on: its ES module face and what the loader says when no add-on
// can be used.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { test } = require('node:test');
const fs = require('node:fs');
const path = require('node:path');
const { tandrel, tempDir } = require('./helpers');

const packageDir = path.join(__dirname, '..');

test('the ES module exports every name of the CommonJS module, as the same objects', async () => {
  const esm = await import(path.join(packageDir, 'index.mjs'));
  assert.equal(esm.default, tandrel);
  for (const name of Object.keys(tandrel)) assert.equal(esm[name], tandrel[name], name);
  assert.equal(typeof esm.TandrelDB, 'function');
});

// A copy of the loader in a directory laid out as the case needs, with node-gyp-build reachable.
function loaderIn(layout) {
  const root = tempDir();
  const dir = path.join(root, layout.packageDir);
  fs.mkdirSync(path.join(dir, 'node_modules'), { recursive: true });
  fs.copyFileSync(path.join(packageDir, 'index.js'), path.join(dir, 'index.js'));
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name: 'tandrel' }));
  const gypBuild = path.dirname(require.resolve('node-gyp-build/package.json', { paths: [packageDir] }));
  fs.symlinkSync(gypBuild, path.join(dir, 'node_modules', 'node-gyp-build'), 'dir');
  for (const [file, content] of Object.entries(layout.files || {})) {
    fs.mkdirSync(path.dirname(path.join(root, file)), { recursive: true });
    fs.writeFileSync(path.join(root, file), content);
  }
  return path.join(dir, 'index.js');
}

const LOADER_CASES = [
  {
    name: 'installed package without a fitting binary',
    layout: { packageDir: 'node_modules/tandrel' },
    code: 'TANDREL_ADDON_NOT_BUILT',
    message: new RegExp(`${process.platform}-${process.arch}.*Run \`npm rebuild tandrel\``),
  },
  {
    name: 'repository not built yet',
    layout: { packageDir: 'packages/nodejs', files: { 'packages/core/CMakeLists.txt': '' } },
    code: 'TANDREL_ADDON_NOT_BUILT',
    message: /Run `npm install` at the repository root/,
  },
  {
    name: 'a binary that does not load here',
    layout: { packageDir: 'node_modules/tandrel', files: { 'node_modules/tandrel/build/Release/tandrel.node': 'not ELF' } },
    code: 'ERR_DLOPEN_FAILED',
    message: /cannot be loaded here .*`npm rebuild tandrel --build-from-source`/,
  },
];

test('the loader says what to do when no add-on can be used', () => {
  const saved = process.env.TANDREL_ADDON_PATH;
  delete process.env.TANDREL_ADDON_PATH;
  try {
    for (const c of LOADER_CASES) {
      assert.throws(() => require(loaderIn(c.layout)), (err) => {
        assert.equal(err.code, c.code, c.name);
        assert.match(err.message, c.message, c.name);
        return true;
      });
    }
  } finally {
    if (saved !== undefined) process.env.TANDREL_ADDON_PATH = saved;
  }
});

test('the install names the missing build tools when it has to build from source', () => {
  const dir = path.join(tempDir(), 'tandrel');
  fs.mkdirSync(path.join(dir, 'scripts'), { recursive: true });
  fs.mkdirSync(path.join(dir, 'node_modules'));
  fs.copyFileSync(path.join(packageDir, 'scripts', 'install.js'), path.join(dir, 'scripts', 'install.js'));
  const gypBuild = path.dirname(require.resolve('node-gyp-build/package.json', { paths: [packageDir] }));
  fs.symlinkSync(gypBuild, path.join(dir, 'node_modules', 'node-gyp-build'), 'dir');
  const env = { PATH: tempDir(), TANDREL_BUILD_FROM_SOURCE: '1' };
  const r = spawnSync(process.execPath, [path.join(dir, 'scripts', 'install.js')], { env, encoding: 'utf8' });
  assert.equal(r.status, 1);
  assert.match(r.stderr, /missing a C\+\+20 compiler \(g\+\+ 10\+ or clang 12\+\), make, Python 3/);
  assert.match(r.stderr, /npm rebuild tandrel/);
});
