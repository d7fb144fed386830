'use strict';
// Preloaded into an arm64 Node.js that runs under qemu-user: the host cannot start an arm64
// executable by itself, so a child process of this same Node.js is started through qemu.
const childProcess = require('node:child_process');

const emulator = process.env.TANDREL_QEMU || 'qemu-aarch64';
for (const name of ['spawn', 'spawnSync', 'execFile', 'execFileSync']) {
  const original = childProcess[name];
  childProcess[name] = function (file, args, ...rest) {
    if (file !== process.execPath) return original.call(this, file, args, ...rest);
    if (!Array.isArray(args)) return original.call(this, emulator, [file], args, ...rest);
    return original.call(this, emulator, [file, ...args], ...rest);
  };
}
