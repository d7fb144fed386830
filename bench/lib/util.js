'use strict';
// Small helpers of the comparison run: clocks, memory, sizes on disk, the machine.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

function now() {
  return Number(process.hrtime.bigint()) / 1e9;
}

const tick = () => new Promise((resolve) => setImmediate(resolve));

// Collects garbage until native finalizers (which release engines and files) have run: they
// are queued by one collection and run on a later turn of the event loop.
async function releaseGarbage() {
  if (typeof global.gc !== 'function') throw new Error('run with node --expose-gc');
  for (let i = 0; i < 3; i++) {
    global.gc();
    await tick();
  }
}

function readStatusKb(field) {
  const text = fs.readFileSync('/proc/self/status', 'utf8');
  const m = text.match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'));
  return m ? Number(m[1]) : NaN;
}

// Starts a new peak-RSS window (Linux resets VmHWM to the current RSS on "5"); returns the RSS
// at its start in bytes.
function resetPeakRss() {
  try {
    fs.writeFileSync('/proc/self/clear_refs', '5');
  } catch {
    // Without the reset the peak is that of the whole process so far; the report says so.
  }
  return readStatusKb('VmRSS') * 1024;
}

function peakRss() {
  return readStatusKb('VmHWM') * 1024;
}

function sizeOf(p) {
  let st;
  try {
    st = fs.lstatSync(p);
  } catch {
    return 0;
  }
  if (!st.isDirectory()) return st.size;
  let total = 0;
  for (const name of fs.readdirSync(p)) total += sizeOf(path.join(p, name));
  return total;
}

function freshDir(base, name) {
  const dir = path.join(base, name);
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

function run(cmd, args) {
  try {
    return execFileSync(cmd, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
  } catch {
    return '';
  }
}

// What the report says about the machine: cores, memory, and the disk under `dir`.
function describeMachine(dir) {
  const cpus = os.cpus();
  const df = run('df', ['-PT', dir]).split('\n')[1] || '';
  const [device = '?', fsType = '?'] = df.split(/\s+/);
  let disk = `${device} (${fsType})`;
  const base = path.basename(fs.existsSync(device) ? fs.realpathSync(device) : device).replace(/p?\d+$/, '');
  const sys = `/sys/block/${base}`;
  const readSys = (f) => {
    try {
      return fs.readFileSync(path.join(sys, f), 'utf8').trim();
    } catch {
      return '';
    }
  };
  const rotational = readSys('queue/rotational');
  const model = readSys('device/model');
  const sectors = Number(readSys('size'));
  const parts = [];
  if (model) parts.push(model);
  if (rotational === '0') parts.push('non-rotational');
  else if (rotational === '1') parts.push('rotational');
  if (sectors) parts.push(`${Math.round((sectors * 512) / 2 ** 30)} GiB`);
  if (base.startsWith('vd')) parts.push('virtio block device');
  if (parts.length) disk += `, ${parts.join(', ')}`;
  // Cores this process may run on (an affinity mask such as `taskset -c 0,1` narrows it).
  const available = typeof os.availableParallelism === 'function' ? os.availableParallelism() : cpus.length;
  return {
    cores: available,
    machineCores: cpus.length,
    cpuModel: cpus.length ? cpus[0].model.trim() : '?',
    memoryGiB: Math.round(os.totalmem() / 2 ** 30),
    os: `${os.type()} ${os.release()}`,
    node: process.version,
    disk,
  };
}

function formatBytes(n) {
  if (!Number.isFinite(n)) return '—';
  if (n >= 2 ** 30) return `${(n / 2 ** 30).toFixed(2)} GiB`;
  if (n >= 2 ** 20) return `${(n / 2 ** 20).toFixed(1)} MiB`;
  if (n >= 2 ** 10) return `${(n / 2 ** 10).toFixed(1)} KiB`;
  return `${n} B`;
}

module.exports = { now, tick, releaseGarbage, resetPeakRss, peakRss, sizeOf, freshDir, describeMachine, formatBytes };
