'use strict';
// Preloaded into a Node.js that runs through a wrapper command (qemu-user for another
// architecture): a child process of this same Node.js is started through the same wrapper,
// given as a JSON array in TANDREL_EXEC_WRAPPER, and keeps what the wrapper needs in its
// environment even when the caller gives the child an environment of its own.
const childProcess = require('node:child_process');

const wrapper = JSON.parse(process.env.TANDREL_EXEC_WRAPPER);
const carried = Object.fromEntries(['TANDREL_EXEC_WRAPPER', 'NODE_OPTIONS', 'QEMU_LD_PREFIX']
  .filter((k) => process.env[k] !== undefined).map((k) => [k, process.env[k]]));

function withCarried(options) {
  if (!options || typeof options !== 'object' || !options.env) return options;
  return { ...options, env: { ...options.env, ...carried } };
}

for (const name of ['spawn', 'spawnSync', 'execFile', 'execFileSync']) {
  const original = childProcess[name];
  childProcess[name] = function (file, args, options, ...rest) {
    if (file !== process.execPath) return original.call(this, file, args, options, ...rest);
    if (!Array.isArray(args)) {
      return original.call(this, wrapper[0], [...wrapper.slice(1), file], withCarried(args), options, ...rest);
    }
    return original.call(this, wrapper[0], [...wrapper.slice(1), file, ...args], withCarried(options), ...rest);
  };
}
