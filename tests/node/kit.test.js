// @ts-check
'use strict';
// The Node package under the Windows node.exe (Wine here) with the kit's DLL
// beside its index.js: downloads streamed into stages, hashes, the
// arguments' errors, the event loop while 200 MB are staged, and watched
// hand-overs from a node.exe application to the stand-in mirn.exe.
// UPDATE_BUILD names the build directory with update.exe, update-stage.exe
// and mirn.exe.
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { Readable } = require('node:stream');
const { pipeline } = require('node:stream/promises');
const { describe, test, before, after } = require('node:test');
// koffi as the package has it installed.
const koffi = require(require.resolve('koffi', { paths: [path.join(__dirname, '..', '..', 'node')] }));
const kit = require('../../node');

const build = process.env.UPDATE_BUILD || '';
const ERROR_FILE_NOT_FOUND = 2;
const ERROR_INVALID_DATA = 13;
const ERROR_BAD_ARGUMENTS = 160;

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'node-kit-'));
// A watcher may still be ending in its install directory: the clean-up
// waits a while for it and then leaves the rest in Wine's temporary folder.
after(() => {
  try {
    fs.rmSync(scratch, { recursive: true, force: true, maxRetries: 100, retryDelay: 200 });
  } catch (error) {
    console.log(`# left ${scratch}: ${/** @type {Error} */ (error).message}`);
  }
});

let dirs = 0;
/** A fresh directory with these files (name: content). */
function directory(/** @type {Record<string, string | Buffer>} */ files = {}) {
  const dir = path.join(scratch, `d${++dirs}`);
  fs.mkdirSync(dir);
  for (const [name, content] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
    fs.writeFileSync(path.join(dir, name), content);
  }
  return dir;
}

/** The names below `dir`, relative, sorted. */
function tree(/** @type {string} */ dir) {
  return fs
    .readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((e) => e.isFile())
    .map((e) => path.relative(dir, path.join(e.parentPath ?? e.path, e.name)))
    .sort();
}

const sha256 = (/** @type {Buffer | string} */ data) => crypto.createHash('sha256').update(data).digest('hex');

/** Bytes that differ from position to position. */
function bytes(/** @type {number} */ size, seed = 1) {
  const data = Buffer.alloc(size);
  let x = seed;
  for (let i = 0; i < size; i += 1) {
    if (i % 4 === 0) x = (Math.imul(x, 1103515245) + 12345) >>> 0;
    data[i] = (x >>> (8 * (i % 4))) & 0xff;
  }
  return data;
}

/** The rejection of `promise`, which must reject. */
async function rejection(/** @type {Promise<unknown>} */ promise) {
  try {
    await promise;
  } catch (error) {
    return /** @type {import('../../node').UpdateError} */ (error);
  }
  throw new assert.AssertionError({ message: 'expected a rejection' });
}

/** Polls `probe` until it gives something other than undefined/null/false. */
async function waitFor(/** @type {() => any} */ probe, timeoutMs = 60000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value !== undefined && value !== null && value !== false) return value;
    if (Date.now() > deadline) return null;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

/** The outcome of the update that ended last, or null while one runs: a
 * hand-over leaves 'not-started' until its update ends. */
async function endedOutcome(/** @type {string} */ dir) {
  const last = await kit.lastOutcome(dir);
  return last && last.result !== 'not-started' ? last : null;
}

describe('createStageStream', () => {
  const download = bytes(3 * 1024 * 1024 + 5);
  /** @type {http.Server} */
  let server;
  let url = '';
  // A local server that serves the 3 MB download.
  before(async () => {
    server = http.createServer((_req, res) => {
      res.writeHead(200, { 'content-length': download.length });
      // In pieces, as a network gives them.
      Readable.from(
        (function* pieces() {
          for (let i = 0; i < download.length; i += 16384) yield download.subarray(i, i + 16384);
        })(),
      ).pipe(res);
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(undefined)));
    const address = /** @type {import('node:net').AddressInfo} */ (server.address());
    url = `http://127.0.0.1:${address.port}/core.dll`;
  });
  after(() => server && server.close());

  const get = () => new Promise((resolve, reject) => http.get(url, resolve).on('error', reject));

  test('a download with its hash is staged whole, and only it', async () => {
    const dir = directory({ 'bin/core.dll': 'old' });
    const stream = kit.createStageStream(dir, 'bin\\core.dll', { sha256: sha256(download) });
    let finished = false;
    stream.on('finish', () => (finished = true));
    await pipeline(await get(), stream);
    assert.ok(finished);
    assert.equal(stream.path, path.join(dir, 'bin', 'core.dll'));
    assert.deepEqual(tree(dir), ['bin\\_new_core.dll', 'bin\\core.dll']);
    assert.ok(fs.readFileSync(path.join(dir, 'bin', '_new_core.dll')).equals(download));
    assert.equal(fs.readFileSync(path.join(dir, 'bin', 'core.dll'), 'utf8'), 'old');
  });

  test('a download with a wrong hash rejects with 13 and leaves nothing', async () => {
    const dir = directory({ 'bin/core.dll': 'old' });
    const wrong = sha256(Buffer.concat([download, Buffer.from('x')]));
    const error = await rejection(pipeline(await get(), kit.createStageStream(dir, 'bin/core.dll', { sha256: wrong })));
    assert.ok(error instanceof Error);
    assert.equal(error.code, ERROR_INVALID_DATA);
    assert.ok(error.message.includes(path.join(dir, 'bin', 'core.dll')), error.message);
    assert.deepEqual(tree(dir), ['bin\\core.dll'], 'no staged and no temporary file');
  });

  test('an older staged file stays when a new stage fails', async () => {
    const dir = directory({ 'a.dat': 'old', '_new_a.dat': 'staged before' });
    const error = await rejection(
      pipeline(Readable.from([Buffer.from('new')]), kit.createStageStream(dir, 'a.dat', { sha256: sha256('other') })),
    );
    assert.equal(error.code, ERROR_INVALID_DATA);
    assert.deepEqual(tree(dir), ['_new_a.dat', 'a.dat']);
    assert.equal(fs.readFileSync(path.join(dir, '_new_a.dat'), 'utf8'), 'staged before');
  });

  test('destroyed part-way, a stage leaves nothing', async () => {
    const dir = directory({ 'a.dat': 'old' });
    const stream = kit.createStageStream(dir, 'a.dat');
    await new Promise((resolve) => stream.write(bytes(1 << 20), resolve));
    stream.write(bytes(1 << 20, 2));
    /** @type {Error[]} */
    const errors = [];
    stream.on('error', (error) => errors.push(error));
    stream.destroy(new Error('the download broke off'));
    await new Promise((resolve) => stream.on('close', resolve));
    assert.deepEqual(errors.map((e) => e.message), ['the download broke off']);
    assert.deepEqual(tree(dir), ['a.dat']);
  });

  test('writes keep their order and strings are bytes', async () => {
    const dir = directory({ 'a.txt': 'old' });
    const pieces = Array.from({ length: 500 }, (_, i) => `${i},`);
    const stream = kit.createStageStream(dir, 'a.txt', { sha256: sha256(pieces.join('')) });
    for (const piece of pieces) stream.write(piece);
    await new Promise((resolve, reject) => stream.on('error', reject).end(() => resolve(undefined)));
    assert.equal(fs.readFileSync(path.join(dir, '_new_a.txt'), 'utf8'), pieces.join(''));
  });

  // The kit's own refusals: an Error with the Win32 code, and a message that
  // names the path (the package's checks of its arguments: arguments.test.js).
  const refusals = [
    { name: 'a target that does not exist', target: 'missing.dll', options: {}, code: ERROR_FILE_NOT_FOUND },
    { name: 'an absolute target', target: 'C:\\x.dll', options: {}, code: 161 },
    { name: 'a staged name as target', target: '_new_a.dat', options: {}, code: 123 },
  ];
  for (const c of refusals) {
    test(`refuses ${c.name} with ${c.code}`, async () => {
      const dir = directory({ 'a.dat': 'old' });
      const error = await rejection(pipeline(Readable.from([Buffer.from('new')]), kit.createStageStream(dir, c.target, c.options)));
      assert.equal(error.code, c.code, error.message);
      assert.match(error.message, /\(.+\)$/);
      assert.ok(error.message.includes(dir), error.message);
      assert.deepEqual(tree(dir), ['a.dat']);
    });
  }
});

describe('the other calls', () => {
  test('stageFile stages from a file and names the missing source', async () => {
    const dir = directory({ 'a.dat': 'old' });
    const source = path.join(directory({ 'a.dat': 'new' }), 'a.dat');
    await kit.stageFile(dir, 'a.dat', source, { sha256: sha256('new') });
    assert.equal(fs.readFileSync(path.join(dir, '_new_a.dat'), 'utf8'), 'new');
    const error = await rejection(kit.stageFile(dir, 'a.dat', source + '.gone'));
    assert.equal(error.code, ERROR_FILE_NOT_FOUND);
    assert.ok(error.message.includes(source + '.gone'), error.message);
    const mismatch = await rejection(kit.stageFile(dir, 'a.dat', source, { sha256: sha256('other') }));
    assert.equal(mismatch.code, ERROR_INVALID_DATA);
    assert.equal(fs.readFileSync(path.join(dir, '_new_a.dat'), 'utf8'), 'new', 'the older staged file stays');
  });

  test('check gives null, or the code and line of the first problem', async () => {
    const dir = directory({ 'mirn.exe': 'app', 'a.dat': 'old' });
    assert.equal(await kit.check(dir, 'mirn.exe'), null);
    const problem = await kit.check(dir, 'missing.exe');
    assert.equal(problem?.code, ERROR_BAD_ARGUMENTS);
    assert.ok(problem?.problem.includes(path.join(dir, 'missing.exe')), problem?.problem);
    fs.writeFileSync(path.join(dir, '_new_gone.dat'), 'no target');
    const orphan = await kit.check(dir, 'mirn.exe');
    assert.equal(orphan?.code, ERROR_FILE_NOT_FOUND);
    assert.ok(orphan?.problem.includes('_new_gone.dat'), orphan?.problem);
    const error = await rejection(kit.check(path.join(dir, 'nowhere'), 'mirn.exe'));
    assert.ok([2, 3].includes(error.code), error.message);
  });

  test('discard resolves the number of files deleted', async () => {
    const dir = directory({ 'a.dat': 'old', '_new_a.dat': 'new', 'sub/b.dat': 'old', 'sub/_new_b.dat': 'new' });
    assert.equal(await kit.discard(dir), 2);
    assert.deepEqual(tree(dir), ['a.dat', 'sub\\b.dat']);
    assert.equal(await kit.discard(dir), 0);
  });

  test('recover and lastOutcome with nothing to do', async () => {
    const dir = directory({ 'mirn.exe': 'app' });
    assert.equal(await kit.recover(dir, 'mirn.exe', { log: path.join(dir, 'update.log') }), 'none');
    assert.equal(await kit.lastOutcome(dir), null);
    assert.equal(await kit.takeOutcome(dir), null);
  });

  test('a hand-over without update.exe rejects with 2 and names the directory', async () => {
    const dir = directory({ 'mirn.exe': 'app' });
    for (const options of [{}, { log: path.join(dir, 'log') }]) {
      const error = await rejection(kit.handOver(dir, 'mirn.exe', options));
      assert.equal(error.code, ERROR_FILE_NOT_FOUND);
      assert.ok(error.message.endsWith(`(${dir})`), error.message);
    }
  });

  test('updateFailed reads --update-failed=N', () => {
    const cases = [
      { argv: ['node.exe', 'main.js', '--update-failed=101'], n: 101 },
      { argv: ['app.exe', '--update-failed=995', '--other'], n: 995 },
      { argv: ['app.exe', '--update-failed=0'], n: 0 },
      { argv: ['app.exe'], n: null },
      { argv: ['app.exe', '--update-failed='], n: null },
      { argv: ['app.exe', '--update-failed=12x'], n: null },
      { argv: ['app.exe', '--update-failed', '5'], n: null },
      { argv: ['app.exe', '--update-failed=99999999999'], n: null },
    ];
    for (const c of cases) assert.equal(kit.updateFailed(c.argv), c.n, c.argv.join(' '));
    assert.equal(kit.updateFailed(), null);
  });
});

describe('the event loop while 200 MB are staged', () => {
  const size = 200 * 1024 * 1024;
  const piece = bytes(1 << 20, 3);
  let digest = '';
  // The SHA-256 of the 200 MB, which both stages are given.
  before(() => {
    const hash = crypto.createHash('sha256');
    for (let done = 0; done < size; done += piece.length) hash.update(piece);
    digest = hash.digest('hex');
  });

  const measured = { stream: 0, stageFile: 0 };
  after(() => {
    const line = `throughput under Wine: stream ${measured.stream.toFixed(0)} MB/s, stageFile ${measured.stageFile.toFixed(0)} MB/s`;
    console.log(`# ${line}`);
    if (process.env.UPDATE_NODE_BENCH) fs.writeFileSync(process.env.UPDATE_NODE_BENCH, `${line}\n`);
  });

  test('a 10 ms timer keeps firing through the stream', async () => {
    const dir = directory({ 'big.bin': 'old' });
    // 64 KiB pieces, as a download arrives.
    const source = Readable.from(
      (function* pieces() {
        for (let done = 0; done < size; done += piece.length) {
          for (let i = 0; i < piece.length; i += 65536) yield piece.subarray(i, i + 65536);
        }
      })(),
    );
    let last = performance.now();
    let largest = 0;
    let ticks = 0;
    const timer = setInterval(() => {
      const now = performance.now();
      largest = Math.max(largest, now - last);
      last = now;
      ticks += 1;
    }, 10);
    const started = performance.now();
    try {
      await pipeline(source, kit.createStageStream(dir, 'big.bin', { sha256: digest }));
    } finally {
      clearInterval(timer);
    }
    const seconds = (performance.now() - started) / 1000;
    measured.stream = size / 1e6 / seconds;
    console.log(`# stream: ${seconds.toFixed(2)} s, ${ticks} ticks, largest gap ${largest.toFixed(0)} ms`);
    assert.equal(fs.statSync(path.join(dir, '_new_big.bin')).size, size);
    // A stage that blocked the loop would hold the timer for the whole run.
    assert.ok(largest < 1000, `the largest gap between ticks was ${largest.toFixed(0)} ms`);
    assert.ok(ticks >= seconds * 10, `${ticks} ticks in ${seconds.toFixed(2)} s`);
  });

  test('stageFile of the same 200 MB, for comparison', async () => {
    const dir = directory({ 'big.bin': 'old' });
    const source = path.join(scratch, 'big-source.bin');
    const fd = fs.openSync(source, 'w');
    for (let done = 0; done < size; done += piece.length) fs.writeSync(fd, piece);
    fs.closeSync(fd);
    const started = performance.now();
    await kit.stageFile(dir, 'big.bin', source, { sha256: digest });
    measured.stageFile = size / 1e6 / ((performance.now() - started) / 1000);
    assert.equal(fs.statSync(path.join(dir, '_new_big.bin')).size, size);
  });
});

// --- Watched hand-overs from a node.exe application -------------------------

const kernel32 = koffi.load('kernel32.dll');
const CreateFileW = kernel32.func(
  'void * __stdcall CreateFileW(const char16_t *name, uint32_t access, uint32_t share, void *security, ' +
    'uint32_t disposition, uint32_t flags, void *template)',
);
const CloseHandle = kernel32.func('int __stdcall CloseHandle(void *handle)');

/** Holds `file` open as a scanner would: reading, shared for reading only. */
function hold(/** @type {string} */ file) {
  const GENERIC_READ = 0x80000000;
  const FILE_SHARE_READ = 1;
  const OPEN_EXISTING = 3;
  const handle = CreateFileW(file, GENERIC_READ, FILE_SHARE_READ, null, OPEN_EXISTING, 0, null);
  assert.notEqual(koffi.address(handle), 0xffffffffffffffffn, `cannot hold ${file}`);
  return () => CloseHandle(handle);
}

/** The stand-in's record: UTF-16LE "key=value" entries, each ended by NUL. */
function readRecord(/** @type {string} */ file) {
  if (!fs.existsSync(file)) return null;
  /** @type {Record<string, string>} */
  const record = {};
  for (const entry of fs.readFileSync(file).toString('utf16le').split('\0')) {
    const eq = entry.indexOf('=');
    if (eq > 0) record[entry.slice(0, eq)] = entry.slice(eq + 1);
  }
  return record;
}

/** An install directory with the updater, the kit's command and mirn.exe
 * as version 1 (the stand-in with a mark appended), and a download of
 * version 2. */
function install() {
  const mirn = fs.readFileSync(path.join(build, 'mirn.exe'));
  const dir = directory({
    'update.exe': fs.readFileSync(path.join(build, 'update.exe')),
    'update-stage.exe': fs.readFileSync(path.join(build, 'update-stage.exe')),
    'mirn.exe': Buffer.concat([mirn, Buffer.from('version 1')]),
    'data/settings.ini': 'colour=blue\n',
    'old.txt': 'dropped in version 2\n',
  });
  const download = directory({
    'mirn.exe': Buffer.concat([mirn, Buffer.from('version 2')]),
    'data/settings.ini': 'colour=green\n',
    'readme.txt': 'new in version 2\n',
  });
  const file = (/** @type {string} */ target) => {
    const source = path.join(download, target);
    return { target, source, sha256: sha256(fs.readFileSync(source)) };
  };
  return { dir, download, file, log: path.join(dir, 'update.log'), record: path.join(dir, 'record') };
}

/** Runs tests/node/app.js with this plan under this node.exe; its report. */
async function runApp(/** @type {Record<string, unknown>} */ plan, /** @type {string} */ record) {
  const planFile = path.join(scratch, `plan${++dirs}.json`);
  const report = `${planFile}.report`;
  fs.writeFileSync(planFile, JSON.stringify({ ...plan, report }));
  const output = fs.openSync(`${planFile}.out`, 'w');
  const child = spawn(process.execPath, [path.join(__dirname, 'app.js'), planFile], {
    stdio: ['ignore', output, output],
    env: { ...process.env, STANDIN_RECORD: record },
  });
  const status = await new Promise((resolve) => child.on('exit', resolve));
  fs.closeSync(output);
  assert.equal(status, 0, fs.readFileSync(`${planFile}.out`, 'utf8'));
  return JSON.parse(fs.readFileSync(report, 'utf8'));
}

const logOf = (/** @type {string} */ file) => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '');

describe('a watched hand-over from a node.exe application', { skip: !build && 'UPDATE_BUILD is not set' }, () => {
  test('the new version runs and lastOutcome says done', async () => {
    const i = install();
    const report = await runApp(
      {
        installDir: i.dir,
        appName: 'mirn.exe',
        log: i.log,
        files: [i.file('mirn.exe'), i.file('data/settings.ini')],
      },
      i.record,
    );
    assert.deepEqual(
      { recovery: report.recovery, lastOutcome: report.lastOutcome, check: report.check, error: report.error },
      { recovery: 'none', lastOutcome: null, check: null, error: undefined },
    );
    assert.equal(report.handedOver, true);
    const started = await waitFor(() => readRecord(i.record));
    assert.ok(started, `the application did not start:\n${logOf(i.log)}`);
    assert.equal(started.command_line, `"${path.join(i.dir, 'mirn.exe')}"`);
    const outcome = await waitFor(() => endedOutcome(i.dir));
    assert.deepEqual(outcome, { result: 'done', recovered: false, status: 0, errorCode: 0, path: null, putBack: 0 });
    assert.ok(fs.readFileSync(path.join(i.dir, 'mirn.exe')).equals(fs.readFileSync(path.join(i.download, 'mirn.exe'))));
    assert.equal(fs.readFileSync(path.join(i.dir, 'data', 'settings.ini'), 'utf8'), 'colour=green\n');
    assert.match(logOf(i.log), /update done: the new version is installed/);
    await waitFor(() => !tree(i.dir).some((n) => n.startsWith('_new_')));
  });

  test('prepared while it runs, the hand-over lets it go; without one its end undoes it', async () => {
    for (const prepare of [true, 'only']) {
      const i = install();
      const report = await runApp(
        { installDir: i.dir, appName: 'mirn.exe', log: i.log, files: [i.file('data/settings.ini')], prepare },
        i.record,
      );
      assert.deepEqual(
        { prepared: report.prepared, stagedWhilePrepared: report.stagedWhilePrepared, error: report.error },
        { prepared: true, stagedWhilePrepared: 170, error: undefined },
      );
      // The prepare leaves not-started until the update ends.
      const expected = prepare === true ? 'done' : 'not-started';
      const outcome = await waitFor(async () => {
        const last = await kit.lastOutcome(i.dir);
        return last?.result === expected ? last : null;
      });
      assert.equal(outcome?.result, expected, logOf(i.log));
      const settings = fs.readFileSync(path.join(i.dir, 'data', 'settings.ini'), 'utf8');
      assert.equal(settings, prepare === true ? 'colour=green\n' : 'colour=blue\n');
      if (prepare === true) {
        assert.ok(await waitFor(() => readRecord(i.record)), `the application did not start:\n${logOf(i.log)}`);
      } else {
        assert.equal(await kit.cancelPrepared(i.dir), false);
        assert.equal(readRecord(i.record), null, 'the application was started');
      }
    }
  });

  test('a failed rename brings the stand-in back with --update-failed=N, and lastOutcome names the stop', async () => {
    const i = install();
    // Staged beforehand, and held by another process (a scanner) without
    // delete sharing: the updater's rename of it fails.
    await kit.stageFile(i.dir, 'data\\settings.ini', i.file('data/settings.ini').source);
    const staged = path.join(i.dir, 'data', '_new_settings.ini');
    const release = hold(staged);
    let report;
    let started;
    try {
      const plan = { installDir: i.dir, appName: 'mirn.exe', log: i.log, files: [i.file('mirn.exe')], discard: false };
      report = await runApp(plan, i.record);
      assert.equal(report.handedOver, true, JSON.stringify(report));
      started = await waitFor(() => readRecord(i.record));
    } finally {
      release();
    }
    assert.ok(started, `the application did not start:\n${logOf(i.log)}`);
    const match = /^"(.*)" --update-failed=([0-9]+)$/.exec(started.command_line);
    assert.ok(match, started.command_line);
    assert.equal(match[1], path.join(i.dir, 'mirn.exe'));
    assert.equal(kit.updateFailed(['mirn.exe', `--update-failed=${match[2]}`]), 101);
    const outcome = await waitFor(() => endedOutcome(i.dir));
    assert.ok(outcome, logOf(i.log));
    assert.equal(outcome.result, 'rolled-back', logOf(i.log));
    assert.equal(outcome.status, 101);
    assert.equal(outcome.recovered, false);
    assert.ok([5, 32].includes(outcome.errorCode), `${outcome.errorCode}\n${logOf(i.log)}`);
    assert.ok(
      outcome.path === staged || outcome.path === path.join(i.dir, 'data', 'settings.ini'),
      `${outcome.path}\n${logOf(i.log)}`,
    );
    // Taken once: the same outcome, then null; lastOutcome still reads it.
    assert.deepEqual(await kit.takeOutcome(i.dir), outcome);
    assert.equal(await kit.takeOutcome(i.dir), null);
    assert.deepEqual(await kit.lastOutcome(i.dir), outcome);
    // The whole old version, the new one still staged.
    assert.ok(fs.readFileSync(path.join(i.dir, 'mirn.exe')).toString('latin1').endsWith('version 1'));
    assert.equal(fs.readFileSync(path.join(i.dir, 'data', 'settings.ini'), 'utf8'), 'colour=blue\n');
    assert.ok(fs.existsSync(path.join(i.dir, '_new_mirn.exe')));
  });

  // As node/README.md shows it: node.exe in the install directory, and a
  // batch script beside it (the README's own) named as the application,
  // which passes the watcher's argument on and writes nothing of its own
  // into the log, its standard output.
  test('a plain Node application named by its batch script comes back with --update-failed=N', async () => {
    const i = install();
    fs.copyFileSync(process.execPath, path.join(i.dir, 'node.exe'));
    const readme = fs.readFileSync(path.join(__dirname, '..', '..', 'node', 'README.md'), 'utf8');
    const script = /^```bat\n(.*?)^```$/ms.exec(readme);
    assert.ok(script, 'node/README.md has a ```bat block');
    fs.writeFileSync(path.join(i.dir, 'myapp.cmd'), script[1].replace(/\n/g, '\r\n'));
    const argvFile = path.join(i.dir, 'argv.json');
    fs.writeFileSync(
      path.join(i.dir, 'main.js'),
      `require('fs').writeFileSync(${JSON.stringify(argvFile)}, JSON.stringify(process.argv));\n`,
    );
    await kit.stageFile(i.dir, 'data\\settings.ini', i.file('data/settings.ini').source);
    const release = hold(path.join(i.dir, 'data', '_new_settings.ini'));
    let argv;
    try {
      const plan = { installDir: i.dir, appName: 'myapp.cmd', log: i.log, files: [], discard: false };
      const report = await runApp(plan, i.record);
      assert.deepEqual([report.check, report.handedOver], [null, true], JSON.stringify(report));
      argv = await waitFor(() => fs.existsSync(argvFile) && JSON.parse(fs.readFileSync(argvFile, 'utf8')));
    } finally {
      release();
    }
    assert.ok(argv, `myapp.cmd did not start main.js:\n${logOf(i.log)}`);
    assert.equal(kit.updateFailed(argv), 101, JSON.stringify(argv));
    assert.equal((await waitFor(() => endedOutcome(i.dir)))?.result, 'rolled-back');
    // cmd.exe echoes every line of a script that has no @ into its output.
    const log = logOf(i.log);
    assert.ok(!/myapp\.cmd|node\.exe/i.test(log.slice(log.indexOf('update rolled back'))), log);
  });

  // update_stage_new_file and update_stage_removal.
  test('a file new in version 2 is placed and a dropped one deleted', async () => {
    const i = install();
    const report = await runApp(
      {
        installDir: i.dir,
        appName: 'mirn.exe',
        log: i.log,
        files: [i.file('mirn.exe')],
        newFiles: [i.file('readme.txt')],
        removals: ['old.txt'],
      },
      i.record,
    );
    assert.equal(report.error, undefined, JSON.stringify(report.error));
    const started = await waitFor(() => readRecord(i.record));
    assert.ok(started, `the application did not start:\n${logOf(i.log)}`);
    const outcome = await waitFor(() => endedOutcome(i.dir));
    assert.equal(outcome?.result, 'done', logOf(i.log));
    assert.equal(fs.readFileSync(path.join(i.dir, 'readme.txt'), 'utf8'), 'new in version 2\n');
    assert.ok(!fs.existsSync(path.join(i.dir, 'old.txt')));
  });

  // update_hand_over_watched_ex: the time limit reaches the watcher, which
  // ends an updater that waits for a held target and puts the old version
  // back.
  test('a watched hand-over with a time limit gives up on an updater that waits', async () => {
    const i = install();
    const target = path.join(i.dir, 'data', 'settings.ini');
    const release = hold(target);
    let report;
    let started;
    try {
      const plan = { installDir: i.dir, appName: 'mirn.exe', log: i.log, files: [i.file('mirn.exe'), i.file('data/settings.ini')] };
      report = await runApp({ ...plan, handOver: { giveUpAfter: 3 } }, i.record);
      assert.equal(report.handedOver, true, JSON.stringify(report));
      started = await waitFor(() => readRecord(i.record), 120000);
    } finally {
      release();
    }
    assert.ok(started, `the application did not start:\n${logOf(i.log)}`);
    assert.equal(started.command_line, `"${path.join(i.dir, 'mirn.exe')}" --update-failed=1460`);
    const outcome = await waitFor(() => endedOutcome(i.dir));
    assert.equal(outcome?.result, 'rolled-back', logOf(i.log));
    assert.equal(outcome?.status, 1460, logOf(i.log));
    assert.ok(fs.readFileSync(path.join(i.dir, 'mirn.exe')).toString('latin1').endsWith('version 1'));
    assert.equal(fs.readFileSync(target, 'utf8'), 'colour=blue\n');
  });
});

// --- The guide's Electron example under this node.exe -------------------------

/** update-stage.exe with these arguments; its standard output. */
const command = (/** @type {string[]} */ args) =>
  new Promise((resolve, reject) => {
    const child = spawn(path.join(build, 'update-stage.exe'), args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (err += d));
    child.on('error', reject);
    child.on('close', (code) => (code === 0 ? resolve(out) : reject(new Error(`update-stage ${args[0]}: ${err}`))));
  });

/** A server of the files below `root` on 127.0.0.1; its base URL. */
async function serve(/** @type {string} */ root) {
  const server = http.createServer((request, response) => {
    const file = path.join(root, decodeURIComponent(request.url ?? ''));
    if (!fs.existsSync(file) || !fs.statSync(file).isFile()) return void response.writeHead(404).end();
    const data = fs.readFileSync(file);
    response.writeHead(200, { 'Content-Length': data.length }).end(data);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(undefined)));
  const address = /** @type {import('node:net').AddressInfo} */ (server.address());
  return { server, base: `http://127.0.0.1:${address.port}` };
}

// examples/electron_main.js as MyApp's main process, with Electron's API
// from tests/node/electron_stub.js and this package as `update-client`, and
// the test's own feed and key in place of the example's; its executable
// MyApp.exe is the stand-in, so the update's restart of it leaves the
// stand-in's record. The feed: a 1.0 and a 2.0 of the example's install
// (app.dat changed, a file added in a new folder) that publish made.
const exampleModules = path.join(scratch, 'example-modules');
for (const [name, file] of [
  ['electron', path.join(__dirname, 'electron_stub.js')],
  ['update-client', path.join(__dirname, '..', '..', 'node', 'index.js')],
]) {
  fs.mkdirSync(path.join(exampleModules, name), { recursive: true });
  fs.writeFileSync(path.join(exampleModules, name, 'index.js'), `module.exports = require(${JSON.stringify(file)});\n`);
}
const example = path.join(scratch, 'electron_main.js');

function exampleInstall() {
  const i = install();
  fs.copyFileSync(path.join(i.dir, 'mirn.exe'), path.join(i.dir, 'MyApp.exe'));
  fs.writeFileSync(path.join(i.dir, 'app.dat'), '1.0');
  fs.writeFileSync(path.join(i.download, 'app.dat'), '2.0');
  return { ...i, download: path.join(i.download, 'app.dat') };
}

/** Runs the example as MyApp with these arguments; its exit status and
 * what it did (windows, dialogs, its end), in order. */
async function runExample(/** @type {ReturnType<typeof exampleInstall>} */ i, /** @type {string[]} */ args) {
  const did = path.join(scratch, `example${++dirs}.jsonl`);
  const output = fs.openSync(`${did}.out`, 'w');
  const child = spawn(process.execPath, [example, ...args], {
    cwd: scratch,
    stdio: ['ignore', output, output],
    env: {
      ...process.env,
      NODE_PATH: exampleModules,
      EXAMPLE_EXE: path.join(i.dir, 'MyApp.exe'),
      EXAMPLE_RECORD: did,
      STANDIN_RECORD: i.record,
    },
  });
  const status = await new Promise((resolve) => child.on('exit', resolve));
  fs.closeSync(output);
  const lines = fs.existsSync(did) ? fs.readFileSync(did, 'utf8').split('\n').filter(Boolean) : [];
  return { status, did: lines.map((line) => JSON.parse(line)), output: fs.readFileSync(`${did}.out`, 'utf8') };
}

const myAppWindow = [{ window: { width: 800, height: 600 } }, { loadFile: 'index.html' }];

describe('the Electron example', { skip: !build && 'UPDATE_BUILD is not set' }, () => {
  /** @type {http.Server} */ let server;
  /** @type {string} */ let feedsRoot;
  /** @type {string} */ let release2;
  before(async () => {
    const keys = directory();
    await command(['keygen', path.join(keys, 'private.pem'), path.join(keys, 'public.txt')]);
    const key = fs.readFileSync(path.join(keys, 'public.txt'), 'utf8').trim();
    const base = exampleInstall().dir;
    /** @type {Record<string, Buffer | string>} */
    const v1 = {};
    for (const name of tree(base)) v1[name] = fs.readFileSync(path.join(base, name));
    const release1 = directory(v1);
    release2 = directory({ ...v1, 'app.dat': '2.0', 'help/added.txt': 'new in 2.0' });
    feedsRoot = directory();
    const feed = path.join(feedsRoot, 'feed');
    for (const [version, release] of [['1.0', release1], ['2.0', release2]]) {
      await command(['publish', release, feed, '--version', version, '--key', path.join(keys, 'private.pem')]);
    }
    const served = await serve(feedsRoot);
    server = served.server;
    // The example with the test's feed and key in place of its own.
    const source = fs.readFileSync(path.join(__dirname, '..', '..', 'examples', 'electron_main.js'), 'utf8');
    const ours = source
      .replace(/^const feed = '[^']*';$/m, `const feed = '${served.base}/feed/';`)
      .replace(/^const publicKey = [^;]*;$/ms, `const publicKey = '${key}';`);
    assert.equal(ours.match(/127\.0\.0\.1/g)?.length, 1, "the example's feed is not where the test looks");
    assert.ok(ours.includes(key), "the example's key is not where the test looks");
    fs.writeFileSync(example, ours);
  });
  after(() => server?.close());

  test('it fetches the feed\'s 2.0, hands over and quits; the update installs it and restarts MyApp once', async () => {
    const i = exampleInstall();
    fs.writeFileSync(path.join(i.dir, 'user.dat'), 'mine');
    const run = await runExample(i, []);
    assert.equal(run.status, 0, run.output);
    assert.deepEqual(run.did, [...myAppWindow, { quit: true }]);
    const started = await waitFor(() => readRecord(i.record));
    assert.ok(started, `MyApp.exe did not start again:\n${logOf(i.log)}`);
    assert.equal(started.command_line, `"${path.join(i.dir, 'MyApp.exe')}"`);
    assert.equal((await waitFor(() => endedOutcome(i.dir)))?.result, 'done', logOf(i.log));
    // The 2.0 build's tree, and the user's own files beside it.
    const installed = tree(i.dir).filter((name) => !name.startsWith('_update_kit') && !name.startsWith('update-watch-'));
    assert.deepEqual(installed, [...tree(release2), 'record', 'update.log', 'user.dat'].sort());
    for (const name of tree(release2)) {
      assert.ok(fs.readFileSync(path.join(i.dir, name)).equals(fs.readFileSync(path.join(release2, name))), name);
    }
    assert.equal(fs.readFileSync(path.join(i.dir, 'user.dat'), 'utf8'), 'mine');
    assert.equal(logOf(i.log).split('updater exit status: ').length, 2, 'one update');
    // Started again, it finds the feed's version installed: nothing to do.
    const again = await runExample(i, []);
    assert.equal(again.status, 0, again.output);
    assert.deepEqual(again.did, myAppWindow);
  });

  test('started while an update runs, it quits at once with no window or dialog of its own', async () => {
    const i = exampleInstall();
    await kit.stageFile(i.dir, 'app.dat', i.download);
    const release = hold(path.join(i.dir, 'app.dat'));
    let run;
    try {
      await kit.handOver(i.dir, 'MyApp.exe', { log: i.log, watch: true });
      assert.ok(await waitFor(() => logOf(i.log).includes('Replacing ')), logOf(i.log));
      run = await runExample(i, []);
      assert.ok(!logOf(i.log).includes('updater exit status: '), 'the update still waits for app.dat');
    } finally {
      release();
    }
    assert.equal(run.status, 0, run.output);
    assert.deepEqual(run.did, [{ exit: 0 }]);
    // The test handed over: the stand-in, without its record, says so in the log.
    assert.ok(await waitFor(() => logOf(i.log).includes('mirn stand-in ran')), logOf(i.log));
    assert.equal((await waitFor(() => endedOutcome(i.dir)))?.result, 'done', logOf(i.log));
  });

  test('after a failed update it tells its user once, drops what is staged and tries nothing new', async () => {
    const i = exampleInstall();
    await kit.stageFile(i.dir, 'app.dat', i.download);
    // Held by another process without delete sharing: the rename fails (101).
    const release = hold(path.join(i.dir, '_new_app.dat'));
    try {
      await kit.handOver(i.dir, 'MyApp.exe', { log: i.log, watch: true });
      assert.ok(await waitFor(() => logOf(i.log).includes('mirn stand-in ran')), logOf(i.log));
    } finally {
      release();
    }
    assert.equal((await kit.lastOutcome(i.dir))?.result, 'rolled-back', logOf(i.log));
    const run = await runExample(i, ['--update-failed=101']);
    assert.equal(run.status, 0, run.output);
    assert.deepEqual(run.did, [{ dialog: ['MyApp', 'The update failed.'] }, ...myAppWindow]);
    assert.ok(!fs.existsSync(path.join(i.dir, '_new_app.dat')), 'what was staged is dropped');
    assert.equal(fs.readFileSync(path.join(i.dir, 'app.dat'), 'utf8'), '1.0');
    assert.equal(await kit.takeOutcome(i.dir), null, 'the example took the outcome');
    // The next start tells nothing, and fetches and installs 2.0.
    const again = await runExample(i, []);
    assert.deepEqual(again.did, [...myAppWindow, { quit: true }], 'told once');
    assert.ok(await waitFor(() => logOf(i.log).split('updater exit status: ').length === 3), logOf(i.log));
    assert.equal((await waitFor(() => endedOutcome(i.dir)))?.result, 'done', logOf(i.log));
    assert.equal(fs.readFileSync(path.join(i.dir, 'app.dat'), 'utf8'), '2.0');
  });
});

describe('fetch from a signed feed', { skip: !build && 'UPDATE_BUILD is not set' }, () => {
  const large = crypto.randomBytes(8 * 1024 * 1024);
  const updater = fs.readFileSync(path.join(build, 'update.exe'));
  /** @type {string} */ let feed;
  /** @type {string} */ let key;
  /** @type {http.Server} */ let server;
  /** @type {string} */ let base;
  // The feed's files; under /slow/ each file comes in 64 KiB pieces 20 ms apart.
  before(async () => {
    const keys = directory();
    await command(['keygen', path.join(keys, 'private.pem'), path.join(keys, 'public.txt')]);
    key = fs.readFileSync(path.join(keys, 'public.txt'), 'utf8').trim();
    const release = directory({ 'update.exe': updater, 'a.txt': 'a 2.0', 'sub/b.txt': 'b 2.0', 'large.bin': large });
    feed = directory();
    await command(['publish', release, feed, '--version', '2.0', '--key', path.join(keys, 'private.pem')]);
    server = http.createServer((request, response) => {
      const slow = request.url?.startsWith('/slow/');
      const file = path.join(feed, decodeURIComponent((request.url ?? '').replace(/^\/(slow|feed)\//, '')));
      if (!fs.existsSync(file) || !fs.statSync(file).isFile()) {
        response.writeHead(404).end();
        return;
      }
      const data = fs.readFileSync(file);
      response.writeHead(200, { 'Content-Length': data.length });
      if (!slow) {
        response.end(data);
        return;
      }
      let at = 0;
      const next = () => {
        if (response.destroyed) return;
        if (at >= data.length) return void response.end();
        response.write(data.subarray(at, at + 65536));
        at += 65536;
        setTimeout(next, 20);
      };
      next();
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(undefined)));
    const address = /** @type {import('node:net').AddressInfo} */ (server.address());
    base = `http://127.0.0.1:${address.port}`;
  });
  after(() => server?.close());

  const installOf = () => directory({ 'update.exe': updater, 'a.txt': 'a 1.0', 'large.bin': 'old', 'user.dat': 'mine' });

  test('stages what differs, with progress, and the event loop runs meanwhile', async () => {
    const dir = installOf();
    /** @type {{ done: number, total: number }[]} */
    const events = [];
    let ticks = 0;
    const timer = setInterval(() => ticks++, 10);
    const fetched = await kit.fetch(dir, `${base}/slow`, { publicKey: key, onProgress: (p) => events.push(p) });
    clearInterval(timer);
    assert.deepEqual(fetched, {
      result: 'staged',
      version: '2.0',
      filesFetched: 3,
      bytesFetched: large.length + 10,
      filesKept: 1,
      filesReused: 0,
      filesDropped: 0,
    });
    assert.ok(events.length > 2, `${events.length} progress events`);
    assert.deepEqual(events.at(-1), { done: large.length + 10, total: large.length + 10 });
    assert.ok(events.every((e, i) => i === 0 || e.done >= events[i - 1].done));
    // 128 pieces 20 ms apart: the loop ran through the 2.5 s or more.
    assert.ok(ticks > 20, `${ticks} ticks of the event loop`);
    assert.ok(fs.readFileSync(path.join(dir, '_new_large.bin')).equals(large));
    assert.equal(fs.readFileSync(path.join(dir, '_new_a.txt'), 'utf8'), 'a 2.0');
    assert.equal((await kit.check(dir, 'update.exe')), null);
  });

  test('an AbortSignal stops it with an AbortError and no part staged', async () => {
    const dir = installOf();
    const controller = new AbortController();
    const fetching = kit.fetch(dir, `${base}/slow`, {
      publicKey: key,
      signal: controller.signal,
      onProgress: (p) => p.done > 256 * 1024 && controller.abort(),
    });
    await assert.rejects(fetching, { name: 'AbortError', code: 1223 });
    assert.ok(!fs.existsSync(path.join(dir, '_new_large.bin')));
    assert.ok(!fs.readdirSync(dir).some((name) => name.startsWith('_stage_')));
  });

  test('a wrong key is refused before anything is read', async () => {
    const other = directory();
    await command(['keygen', path.join(other, 'private.pem'), path.join(other, 'public.txt')]);
    const otherKey = fs.readFileSync(path.join(other, 'public.txt'), 'utf8').trim();
    await assert.rejects(kit.fetch(installOf(), `${base}/feed`, { publicKey: otherKey }), { code: 0x80096010 });
  });
});
