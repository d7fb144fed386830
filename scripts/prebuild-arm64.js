'use strict';
// Cross-builds the Linux arm64 prebuild (packages/nodejs/prebuilds/linux-arm64) with Debian's
// g++-aarch64-linux-gnu, and when an arm64 Node.js is at hand runs the JavaScript tests against
// it under qemu-user.
//
// TANDREL_ARM64_ROOT names a directory holding an arm64 Node.js and its libraries, for example
// Debian's packages unpacked there (after `dpkg --add-architecture arm64 && apt-get update`):
//   apt-get download nodejs:arm64 libnode108:arm64 libc6:arm64 libgcc-s1:arm64 libstdc++6:arm64 \
//     libbrotli1:arm64 libc-ares2:arm64 libicu72:arm64 libnghttp2-14:arm64 libssl3:arm64 \
//     libuv1:arm64 zlib1g:arm64 node-acorn node-cjs-module-lexer node-undici node-xtend
//   for f in *.deb; do dpkg-deb -x "$f" "$TANDREL_ARM64_ROOT"; done
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { root, jobs, run, runTestsThrough } = require('./common');

const cross = 'aarch64-linux-gnu';
const have = (cmd) => !spawnSync(cmd, ['--version'], { stdio: 'ignore' }).error;
if (!have(`${cross}-g++`)) {
  console.error(`${cross}-g++ is not installed (Debian: apt-get install g++-${cross})`);
  process.exit(1);
}

const buildDir = path.join(root, 'build', 'prebuild-linux-arm64');
const headers = path.resolve(process.execPath, '..', '..', 'include', 'node');
run('cmake', ['-S', '.', '-B', buildDir, '-G', 'Ninja', '-DCMAKE_BUILD_TYPE=Release',
  '-DCMAKE_SYSTEM_NAME=Linux', '-DCMAKE_SYSTEM_PROCESSOR=aarch64',
  `-DCMAKE_C_COMPILER=${cross}-gcc`, `-DCMAKE_CXX_COMPILER=${cross}-g++`,
  '-DTANDREL_BUILD_TESTS=OFF', '-DTANDREL_BUILD_BENCH=OFF',
  // Node-API headers are the same on every platform: this Node.js's (or node-api-headers').
  ...(fs.existsSync(path.join(headers, 'node_api.h')) ? [`-DTANDREL_NODE_INCLUDE_DIR=${headers}`] : []),
  `-DTANDREL_ADDON_OUTPUT_DIR=${path.join(buildDir, 'addon')}`]);
run('cmake', ['--build', buildDir, '-j', jobs, '--target', 'tandrel_prebuild']);
const prebuild = path.join(root, 'packages', 'nodejs', 'prebuilds', 'linux-arm64', 'node.napi.glibc.node');
console.log(`built ${path.relative(root, prebuild)}`);

const armRoot = process.env.TANDREL_ARM64_ROOT;
if (!armRoot || !have('qemu-aarch64')) {
  console.log('not run: set TANDREL_ARM64_ROOT to an arm64 Node.js and install qemu-user to test it');
  process.exit(0);
}
const node = path.join(armRoot, 'usr', 'bin', 'node');
const qemu = spawnSync('sh', ['-c', 'command -v qemu-aarch64'], { encoding: 'utf8' }).stdout.trim();
runTestsThrough([qemu], node, { QEMU_LD_PREFIX: armRoot, TANDREL_ADDON_PATH: prebuild });
console.log('the JavaScript tests pass against the arm64 prebuild');
