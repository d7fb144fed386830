#!/usr/bin/env node
'use strict';
// The command line: info, verify, checkpoint, export, import and backup of a database file.
// Exit codes: 0 ok, 1 damage found (verify), 2 usage or I/O error.
const fs = require('node:fs');
const path = require('node:path');
const { parseArgs } = require('node:util');

const EXIT_OK = 0;
const EXIT_DAMAGED = 1;
const EXIT_ERROR = 2;

class UsageError extends Error {}

const COMMANDS = {
  info: {
    usage: 'tandrel info <database>',
    summary: 'header fields, node and edge counts by label and type, file sizes',
    args: ['database'],
    options: {},
    run: info,
  },
  verify: {
    usage: 'tandrel verify <database> [--checksum-only] [--max-errors N]',
    summary: 'check every page, record, index and adjacency chain; exit 1 when damaged',
    args: ['database'],
    options: {
      'checksum-only': { type: 'boolean', help: 'check page checksums only' },
      'max-errors': { type: 'string', help: 'stop listing problems after N' },
    },
    run: verify,
  },
  checkpoint: {
    usage: 'tandrel checkpoint <database>',
    summary: 'copy the log into the database file and empty the log',
    args: ['database'],
    options: {},
    run: checkpoint,
  },
  export: {
    usage: 'tandrel export <database> <path> [--format jsonl|csv|graphml|parquet] [--overwrite]',
    summary: 'write the graph to a file (jsonl, graphml) or a directory (csv, parquet)',
    args: ['database', 'path'],
    options: {
      format: { type: 'string', help: 'jsonl (default), csv, graphml or parquet' },
      overwrite: { type: 'boolean', help: 'replace existing files' },
    },
    run: exportCommand,
  },
  import: {
    usage: 'tandrel import <database> <path> [--format jsonl|csv|parquet] [--batch-size N] [--id-property KEY]',
    summary: 'read a graph from a jsonl file or a csv directory into the database (made if missing)',
    args: ['database', 'path'],
    options: {
      format: { type: 'string', help: 'jsonl (default), csv or parquet' },
      'batch-size': { type: 'string', help: 'commit every N records instead of once' },
      'id-property': { type: 'string', help: "keep each node's file id under this property" },
    },
    run: importCommand,
  },
  backup: {
    usage: 'tandrel backup <database> <target> [--overwrite]',
    summary: 'write a consistent copy of the committed database to a new file',
    args: ['database', 'target'],
    options: { overwrite: { type: 'boolean', help: 'replace an existing target' } },
    run: backup,
  },
};

function mainHelp() {
  const width = Math.max(...Object.keys(COMMANDS).map((n) => n.length));
  const lines = ['Usage: tandrel <command> [options]', '', 'Commands:'];
  for (const [name, c] of Object.entries(COMMANDS)) lines.push(`  ${name.padEnd(width)}  ${c.summary}`);
  lines.push('', 'Run `tandrel <command> --help` for the options of one command.');
  lines.push('Exit codes: 0 ok, 1 damage found, 2 usage or I/O error.');
  return lines.join('\n');
}

function commandHelp(c) {
  const lines = [`Usage: ${c.usage}`, '', c.summary];
  const names = Object.keys(c.options);
  if (names.length > 0) {
    lines.push('', 'Options:');
    for (const n of names) lines.push(`  --${n.padEnd(16)}${c.options[n].help}`);
  }
  lines.push(`  --${'help'.padEnd(16)}show this help`);
  return lines.join('\n');
}

// A bar redrawn in place on a terminal; on a pipe or a file, a plain line every tenth.
function progressReporter(label, stream = process.stderr) {
  let lastTenth = -1;
  let drawn = false;
  const report = (done, total) => {
    const fraction = total > 0 ? Math.min(1, done / total) : 1;
    if (stream.isTTY) {
      const width = 30;
      const filled = Math.round(fraction * width);
      stream.write(`\r${label} [${'#'.repeat(filled)}${'-'.repeat(width - filled)}] ${(fraction * 100).toFixed(0).padStart(3)}%`);
      drawn = true;
    } else {
      const tenth = Math.floor(fraction * 10);
      if (tenth > lastTenth) {
        lastTenth = tenth;
        stream.write(`${label}: ${tenth * 10}% (${done}/${total})\n`);
      }
    }
  };
  report.end = () => {
    if (drawn) stream.write('\n');
  };
  return report;
}

function loadAddon() {
  return require('..');
}

// Opening creates a missing file; every command but import needs one that exists.
function openExisting(file) {
  if (!fs.existsSync(file)) throw Object.assign(new Error(`no database at ${file}`), { exitCode: EXIT_ERROR });
  return new (loadAddon().TandrelDB)(file);
}

function positiveInteger(text, option) {
  const n = Number(text);
  if (!Number.isSafeInteger(n) || n < 1) throw new UsageError(`--${option} must be a positive integer`);
  return n;
}

function fileSize(file) {
  try {
    return fs.statSync(file).size;
  } catch {
    return 0;
  }
}

function info(out, [file]) {
  const db = openExisting(file);
  const header = db.getHeader();
  const row = (key, value) => out.push(`${key.padEnd(20)}${value}`);
  row('database', path.resolve(file));
  row('file size', `${fileSize(file)} bytes`);
  row('log size', `${fileSize(`${file}.wal`)} bytes`);
  row('page size', loadAddon().getDefaultPageSize());
  for (const [key, value] of Object.entries(header)) row(key, value);
  row('nodes', db.getTotalNodeCount());
  row('edges', db.getTotalEdgeCount());
  for (const [label, n] of Object.entries(db.countNodesByLabel()).sort()) out.push(`  label ${label}: ${n}`);
  for (const [type, n] of Object.entries(db.countEdgesByType()).sort()) out.push(`  type ${type}: ${n}`);
  return EXIT_OK;
}

function verify(out, [file], options) {
  let db;
  try {
    db = openExisting(file);
  } catch (err) {
    // A file too damaged to open is damage found, not a usage error.
    if (err.exitCode === undefined && /corrupt|checksum/i.test(err.message)) {
      out.push(`damaged: ${err.message}`);
      return EXIT_DAMAGED;
    }
    throw err;
  }
  const request = {};
  if (options['checksum-only']) request.checksumOnly = true;
  if (options['max-errors'] !== undefined) request.maxErrors = positiveInteger(options['max-errors'], 'max-errors');
  const report = db.verifyIntegrity(request);
  out.push(`checked ${report.checkedPages} pages`);
  out.push(
    `checksum failures ${report.checksumFailures}, record errors ${report.recordErrors}, ` +
      `index errors ${report.indexErrors}, adjacency errors ${report.adjacencyErrors}`,
  );
  for (const e of report.errors) out.push(`  ${e}`);
  const damaged = report.errors.length > 0 ||
    report.checksumFailures + report.recordErrors + report.indexErrors + report.adjacencyErrors > 0;
  out.push(damaged ? 'damaged' : 'ok');
  return damaged ? EXIT_DAMAGED : EXIT_OK;
}

function checkpoint(out, [file]) {
  const db = openExisting(file);
  db.checkpoint();
  out.push(`checkpointed ${file}: log is ${fileSize(`${file}.wal`)} bytes`);
  return EXIT_OK;
}

function exportCommand(out, [file, target], options) {
  const db = openExisting(file);
  const format = options.format || 'jsonl';
  const progress = progressReporter(`export ${format}`);
  try {
    const summary = db.exportGraph(target, { format, overwrite: Boolean(options.overwrite), onProgress: progress });
    progress.end();
    out.push(`exported ${summary.nodes} nodes and ${summary.edges} edges to ${summary.files.join(', ')}`);
  } catch (err) {
    progress.end();
    throw err;
  }
  return EXIT_OK;
}

function importCommand(out, [file, source], options) {
  const db = new (loadAddon().TandrelDB)(file);
  const request = { format: options.format || 'jsonl', mapping: false };
  if (options['batch-size'] !== undefined) request.batchSize = positiveInteger(options['batch-size'], 'batch-size');
  if (options['id-property'] !== undefined) request.idProperty = options['id-property'];
  const progress = progressReporter(`import ${request.format}`);
  request.onProgress = progress;
  try {
    const summary = db.importGraph(source, request);
    progress.end();
    out.push(`imported ${summary.nodes} nodes and ${summary.edges} edges in ${summary.batches} transaction(s)`);
  } catch (err) {
    progress.end();
    throw err;
  }
  return EXIT_OK;
}

function backup(out, [file, target], options) {
  const db = openExisting(file);
  const progress = progressReporter('backup');
  try {
    const summary = db.backup(target, { overwrite: Boolean(options.overwrite), onProgress: progress });
    progress.end();
    out.push(`backed up ${summary.pages} pages to ${target}`);
  } catch (err) {
    progress.end();
    throw err;
  }
  return EXIT_OK;
}

// Runs one command line; returns the exit code. Output lines go to `stdout`, problems to `stderr`.
function run(argv, { stdout = process.stdout, stderr = process.stderr } = {}) {
  const [name, ...rest] = argv;
  if (name === undefined || name === '--help' || name === '-h' || name === 'help') {
    (name === undefined ? stderr : stdout).write(`${mainHelp()}\n`);
    return name === undefined ? EXIT_ERROR : EXIT_OK;
  }
  const command = Object.hasOwn(COMMANDS, name) ? COMMANDS[name] : undefined;
  if (!command) {
    stderr.write(`tandrel: unknown command \`${name}\`\n\n${mainHelp()}\n`);
    return EXIT_ERROR;
  }
  const out = [];
  try {
    let parsed;
    try {
      parsed = parseArgs({
        args: rest,
        allowPositionals: true,
        strict: true,
        options: { ...Object.fromEntries(Object.entries(command.options).map(([k, v]) => [k, { type: v.type }])), help: { type: 'boolean', short: 'h' } },
      });
    } catch (err) {
      throw new UsageError(err.message);
    }
    if (parsed.values.help) {
      stdout.write(`${commandHelp(command)}\n`);
      return EXIT_OK;
    }
    if (parsed.positionals.length !== command.args.length) {
      throw new UsageError(`expected ${command.args.map((a) => `<${a}>`).join(' ')}`);
    }
    const code = command.run(out, parsed.positionals, parsed.values);
    if (out.length > 0) stdout.write(`${out.join('\n')}\n`);
    return code;
  } catch (err) {
    if (out.length > 0) stdout.write(`${out.join('\n')}\n`);
    if (err instanceof UsageError) {
      stderr.write(`tandrel ${name}: ${err.message}\n\n${commandHelp(command)}\n`);
      return EXIT_ERROR;
    }
    stderr.write(`tandrel ${name}: ${err.message}\n`);
    return err.exitCode ?? EXIT_ERROR;
  }
}

if (require.main === module) process.exitCode = run(process.argv.slice(2));

module.exports = { run, progressReporter };
