'use strict';
// `npm pack` in packages/nodejs runs this first: it copies the engine's sources into the package
// (core/src, for the build from source on machines without a fitting prebuild) and refuses to
// pack an incomplete package: no Linux x64 prebuild, a prebuild older than its sources or not
// portable, or a source list that differs from what CMake builds. `--clean` (after packing)
// removes the copy again.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { root, buildDir } = require('./common');

const pkgDir = path.join(root, 'packages', 'nodejs');
const copyDir = path.join(pkgDir, 'core');
const engineSrc = path.join(root, 'packages', 'core', 'src');
// The newest glibc symbol version a prebuild may ask for (see packages/nodejs/portable).
const glibcFloor = '2.17';

const problems = [];
const hostOnly = process.env.TANDREL_PACK_FOR_HOST === '1';
const hostPrebuild = `${process.platform}-${process.arch}`;

function copyEngine() {
  fs.rmSync(copyDir, { recursive: true, force: true });
  const { listFiles } = require(path.join(pkgDir, 'scripts', 'sources.js'));
  for (const file of listFiles(engineSrc, (n) => n.endsWith('.cpp') || n.endsWith('.h'))) {
    const to = path.join(copyDir, 'src', path.relative(engineSrc, file));
    fs.mkdirSync(path.dirname(to), { recursive: true });
    fs.copyFileSync(file, to);
  }
}

// binding.gyp's list against the sources CMake compiles into the engine and the add-on.
function checkSourceList() {
  const { sources } = require(path.join(pkgDir, 'scripts', 'sources.js'));
  const gyp = new Set(sources().map((f) => path.resolve(pkgDir, f.startsWith('core/') ? path.join('..', f) : f)));
  const db = path.join(buildDir, 'compile_commands.json');
  if (!fs.existsSync(db)) {
    problems.push(`${db} is missing: run \`npm install\` at the repository root first`);
    return;
  }
  const roots = [engineSrc + path.sep, path.join(pkgDir, 'src') + path.sep];
  const cmake = new Set(JSON.parse(fs.readFileSync(db, 'utf8'))
    .map((e) => path.resolve(e.directory, e.file))
    .filter((f) => f.endsWith('.cpp') && roots.some((r) => f.startsWith(r))));
  for (const f of cmake) if (!gyp.has(f)) problems.push(`binding.gyp does not build ${path.relative(root, f)}`);
  for (const f of gyp) if (!cmake.has(f)) problems.push(`binding.gyp builds ${path.relative(root, f)}, CMake does not`);
}

function readelf(args, file) {
  const r = spawnSync('readelf', [...args, '-W', file], { encoding: 'utf8' });
  if (r.error) return null;
  return r.stdout;
}

function versionAbove(v, floor) {
  const a = v.split('.').map(Number);
  const b = floor.split('.').map(Number);
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    if ((a[i] || 0) !== (b[i] || 0)) return (a[i] || 0) > (b[i] || 0);
  }
  return false;
}

function newestSource() {
  const { listFiles } = require(path.join(pkgDir, 'scripts', 'sources.js'));
  const src = (n) => /\.(cpp|h|c)$/.test(n);
  let newest = { time: 0, file: null };
  for (const f of [...listFiles(engineSrc, src), ...listFiles(path.join(pkgDir, 'src'), src),
    ...listFiles(path.join(pkgDir, 'portable'), src)]) {
    const t = fs.statSync(f).mtimeMs;
    if (t > newest.time) newest = { time: t, file: f };
  }
  return newest;
}

function checkPrebuild(dir, newest) {
  const files = fs.existsSync(dir) ? fs.readdirSync(dir).filter((f) => f.endsWith('.node')) : [];
  const name = path.relative(pkgDir, dir);
  if (files.length === 0) {
    problems.push(`no add-on in ${name}`);
    return;
  }
  for (const f of files) {
    const file = path.join(dir, f);
    const label = path.join(name, f);
    if (fs.statSync(file).mtimeMs < newest.time) {
      const stale = `${label} is older than ${path.relative(root, newest.file)}`;
      // The package test packs only to install on this machine: a stale cross build there
      // is worth a note, not a failure.
      if (hostOnly && path.basename(dir) !== hostPrebuild) console.error(`note: ${stale}`);
      else problems.push(stale);
    }
    const sections = readelf(['-S'], file);
    const symbols = readelf(['--dyn-syms'], file);
    if (sections === null || symbols === null) {
      console.error(`readelf is not installed: ${label} is not checked for portability`);
      continue;
    }
    if (/\s\.symtab\s/.test(sections)) problems.push(`${label} is not stripped`);
    const needs = [...symbols.matchAll(/@(GLIBC|GLIBCXX|CXXABI)_([0-9.]+)/g)];
    for (const [, lib, version] of needs) {
      if (lib !== 'GLIBC') {
        problems.push(`${label} needs the shared C++ library (${lib}_${version})`);
        break;
      }
    }
    const above = [...new Set(needs.filter(([, lib, v]) => lib === 'GLIBC' && versionAbove(v, glibcFloor))
      .map(([s]) => s))];
    if (above.length > 0) problems.push(`${label} needs glibc newer than ${glibcFloor}: ${above.join(', ')}`);
  }
}

// Every `bin` of the package must be inside its `files`, or the command is missing once installed.
function checkFiles() {
  const pkg = JSON.parse(fs.readFileSync(path.join(pkgDir, 'package.json'), 'utf8'));
  const bins = typeof pkg.bin === 'string' ? [pkg.bin] : Object.values(pkg.bin || {});
  const covered = (f) => pkg.files.some((entry) => {
    const e = entry.replace(/^\.\//, '').replace(/\/$/, '');
    const g = path.normalize(f).split(path.sep).join('/');
    return g === e || g.startsWith(e + '/');
  });
  for (const f of [pkg.main, ...bins].filter(Boolean)) {
    if (!covered(f)) problems.push(`package.json lists ${f}, but its "files" leave it out`);
  }
}

if (process.argv.includes('--clean')) {
  fs.rmSync(copyDir, { recursive: true, force: true });
} else {
  copyEngine();
  checkSourceList();
  checkFiles();
  const newest = newestSource();
  checkPrebuild(path.join(pkgDir, 'prebuilds', 'linux-x64'), newest);
  const prebuilds = path.join(pkgDir, 'prebuilds');
  for (const d of fs.existsSync(prebuilds) ? fs.readdirSync(prebuilds) : []) {
    if (d !== 'linux-x64') checkPrebuild(path.join(prebuilds, d), newest);
  }
  if (problems.length > 0) {
    fs.rmSync(copyDir, { recursive: true, force: true });
    console.error('The package is incomplete, not packing it:');
    for (const p of problems) console.error(`  - ${p}`);
    console.error('`npm install` at the repository root builds the Linux x64 prebuild; ' +
      '`npm run prebuild:arm64` the Linux arm64 one.');
    process.exit(1);
  }
}
