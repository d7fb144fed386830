'use strict';
// Runs when the package is installed. Keeps the prebuilt add-on when one fits this machine and
// loads; otherwise builds the add-on from the sources in the package with node-gyp (which comes
// with npm), and when that cannot work says what is missing.
//
// TANDREL_BUILD_FROM_SOURCE=1 (or `npm install --build-from-source`) skips the prebuild.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const packageDir = path.resolve(__dirname, '..');

function say(text) {
  console.error(`tandrel: ${text}`);
}

function forcedFromSource() {
  const flag = (v) => v !== undefined && v !== '' && v !== '0' && v !== 'false';
  return flag(process.env.TANDREL_BUILD_FROM_SOURCE) || flag(process.env.npm_config_build_from_source);
}

// The reason the installed add-on cannot be used, or null when it loads.
function addonProblem() {
  try {
    const file = require('node-gyp-build').path(packageDir);
    require(file);
    return null;
  } catch (err) {
    return String(err && err.message ? err.message : err).trim().split('\n')[0];
  }
}

function onPath(command) {
  const dirs = (process.env.PATH || '').split(path.delimiter).filter(Boolean);
  const exts = process.platform === 'win32' ? (process.env.PATHEXT || '.EXE').split(';') : [''];
  for (const dir of dirs) {
    for (const ext of exts) {
      const file = path.join(dir, command + ext);
      try {
        fs.accessSync(file, fs.constants.X_OK);
        if (fs.statSync(file).isFile()) return file;
      } catch {}
    }
  }
  return null;
}

// node-gyp needs a C++20 compiler, make and Python 3; each missing one is named.
function missingTools() {
  const missing = [];
  const cxx = process.env.CXX ? process.env.CXX.split(' ')[0] : null;
  if (cxx ? !onPath(cxx) && !fs.existsSync(cxx) : !['c++', 'g++', 'clang++'].some(onPath)) {
    missing.push(cxx ? `the C++ compiler ${cxx} (from CXX)` : 'a C++20 compiler (g++ 10+ or clang 12+)');
  }
  if (!['make', 'gmake'].some(onPath)) missing.push('make');
  const python = process.env.npm_config_python || process.env.PYTHON;
  if (python ? !onPath(python) && !fs.existsSync(python) : !['python3', 'python'].some(onPath)) {
    missing.push('Python 3 (node-gyp runs on it)');
  }
  return missing;
}

function installHint() {
  if (process.platform === 'darwin') return 'On macOS: `xcode-select --install`.';
  if (fs.existsSync('/etc/alpine-release')) return 'On Alpine: `apk add build-base python3`.';
  if (fs.existsSync('/etc/debian_version')) return 'On Debian or Ubuntu: `apt-get install g++ make python3`.';
  if (fs.existsSync('/etc/redhat-release')) return 'On Fedora or RHEL: `dnf install gcc-c++ make python3`.';
  return 'Install them with your system\'s package manager.';
}

// node-gyp as npm runs it for install scripts, else the copy inside npm, else one on PATH.
function nodeGyp() {
  const fromNpm = process.env.npm_config_node_gyp;
  if (fromNpm && fs.existsSync(fromNpm)) return [process.execPath, fromNpm];
  const bundled = path.join(path.dirname(process.execPath), '..', 'lib', 'node_modules', 'npm', 'node_modules',
    'node-gyp', 'bin', 'node-gyp.js');
  if (fs.existsSync(bundled)) return [process.execPath, bundled];
  const onPathGyp = onPath('node-gyp');
  return onPathGyp ? [onPathGyp] : null;
}

// Headers installed beside this Node.js (official tarballs, distribution packages) spare
// node-gyp a download.
function localNodeDir() {
  const prefix = path.resolve(path.dirname(process.execPath), '..');
  const headers = path.join(prefix, 'include', 'node');
  return fs.existsSync(path.join(headers, 'node_api.h')) && fs.existsSync(path.join(headers, 'common.gypi'))
    ? prefix
    : null;
}

function fail(lines) {
  for (const line of lines) say(line);
  process.exit(1);
}

function buildFromSource(reason) {
  say(`building the add-on from source (${reason})`);
  if (process.platform === 'win32') {
    fail(['Windows is not supported yet: the engine uses POSIX file calls (pread, mmap, flock).']);
  }
  const missing = missingTools();
  if (missing.length > 0) {
    fail([`cannot build the add-on: missing ${missing.join(', ')}.`, installHint(),
      'Then run `npm rebuild tandrel`.']);
  }
  const gyp = nodeGyp();
  if (!gyp) fail(['cannot build the add-on: node-gyp was not found (it comes with npm; `npm install -g node-gyp`).']);
  const args = [...gyp.slice(1), 'rebuild', `--jobs=${process.env.JOBS || os.cpus().length || 1}`];
  const nodeDir = localNodeDir();
  if (nodeDir && !process.env.npm_config_nodedir) args.push(`--nodedir=${nodeDir}`);
  const r = spawnSync(gyp[0], args, { cwd: packageDir, stdio: 'inherit' });
  if (r.error || r.status !== 0) {
    fail([`building the add-on from source failed (${r.error ? r.error.message : `node-gyp exited with ${r.status}`}).`,
      'It needs a C++20 compiler (g++ 10 or later, or clang 12 or later) and the Node.js headers, which',
      'node-gyp takes from beside node or downloads; node-gyp\'s output above says which step failed.']);
  }
  const problem = addonProblem();
  if (problem) fail([`the add-on built from source does not load: ${problem}`]);
}

const problem = forcedFromSource() ? 'asked for' : addonProblem();
if (problem) buildFromSource(problem);
