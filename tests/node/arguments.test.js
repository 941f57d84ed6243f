// @ts-check
'use strict';
// The package's checks of its arguments, which come before anything else:
// each exported function with each bad argument, one table per kind, the
// error's class and Node's code, and that nothing was called. Every case
// runs twice: in a copy of the package whose koffi is a spy (the DLL is not
// even loaded), and with the kit itself on an install directory that must
// stay as it was (a path cut at a NUL would still name a file there).
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const Module = require('node:module');
const os = require('node:os');
const path = require('node:path');
const { Readable } = require('node:stream');
const { pipeline } = require('node:stream/promises');
const { describe, test, after } = require('node:test');
const kit = require('../../node');

/** One bad value (or what `derive` makes of the good one) and its error;
 * for strings, `empty` and `absent` mark the empty and the missing ones.
 * @typedef {{ what: string, value?: any, derive?: (good: any) => any, error: Function, code: string,
 *   empty?: boolean, absent?: boolean }} Case */
const TYPE = { error: TypeError, code: 'ERR_INVALID_ARG_TYPE' };
const VALUE = { error: TypeError, code: 'ERR_INVALID_ARG_VALUE' };
const RANGE = { error: RangeError, code: 'ERR_OUT_OF_RANGE' };
const ERROR_MOD_NOT_FOUND = 126;

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'node-args-'));
after(() => fs.rmSync(scratch, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 }));

const source = path.join(scratch, 'source.dat');
fs.writeFileSync(source, 'new');
const HASH = crypto.createHash('sha256').update('new').digest('hex');

let dirs = 0;
/** An install directory: the application and a file to replace. */
function install() {
  const dir = path.join(scratch, `d${++dirs}`);
  fs.mkdirSync(dir);
  fs.writeFileSync(path.join(dir, 'mirn.exe'), 'app');
  fs.writeFileSync(path.join(dir, 'a.dat'), 'old');
  return dir;
}

/** Every entry below `dir` with its size: what a call that ran would change. */
function snapshot(/** @type {string} */ dir) {
  return fs
    .readdirSync(dir, { recursive: true, withFileTypes: true })
    .map((e) => {
      const full = path.join(e.parentPath ?? e.path, e.name);
      return `${path.relative(dir, full)} ${e.isFile() ? fs.statSync(full).size : 'dir'}`;
    })
    .sort();
}

/** A copy of the package whose `require('koffi')` is a spy that records
 * each load and loads nothing. */
function spiedPackage() {
  /** @type {string[]} */
  const loads = [];
  const koffi = {
    load(/** @type {string} */ name) {
      loads.push(name);
      throw new Error('the spy loads nothing');
    },
  };
  const file = require.resolve('../../node');
  const copy = /** @type {any} */ (new Module(file, module));
  copy.filename = file;
  copy.paths = /** @type {any} */ (Module)._nodeModulePaths(path.dirname(file));
  copy.require = (/** @type {string} */ id) => (id === 'koffi' ? koffi : Module.prototype.require.call(copy, id));
  copy._compile(fs.readFileSync(file, 'utf8'), file);
  return { kit: /** @type {typeof kit} */ (copy.exports), loads };
}

/** The error of calling `fn` of package `k`, which must reject (a stream:
 * error); a synchronous throw fails the test. */
async function refusal(/** @type {typeof kit} */ k, /** @type {string} */ fn, /** @type {any[]} */ args) {
  const call = /** @type {any} */ (k)[fn];
  const returned =
    fn === 'createStageStream' ? pipeline(Readable.from([Buffer.from('new')]), call(...args)) : call(...args);
  assert.ok(returned instanceof Promise, `${fn} returned no promise`);
  try {
    await returned;
  } catch (error) {
    return /** @type {Error & { code: unknown }} */ (error);
  }
  throw new assert.AssertionError({ message: `${fn} did not reject` });
}

// Each function with arguments that it takes, and the names of its
// parameters as index.d.ts has them; "options.log" is a property.
/** @type {Record<string, { params: string[], args: (dir: string) => any[] }>} */
const functions = {
  createStageStream: { params: ['installDir', 'target', 'options'], args: (d) => [d, 'a.dat', { sha256: HASH }] },
  stageFile: {
    params: ['installDir', 'target', 'sourcePath', 'options'],
    args: (d) => [d, 'a.dat', source, { sha256: HASH }],
  },
  stageNewFile: {
    params: ['installDir', 'target', 'sourcePath', 'options'],
    args: (d) => [d, 'b.dat', source, { sha256: HASH }],
  },
  stageRemoval: { params: ['installDir', 'target'], args: (d) => [d, 'a.dat'] },
  check: { params: ['installDir', 'appName'], args: (d) => [d, 'mirn.exe'] },
  discard: { params: ['installDir'], args: (d) => [d] },
  handOver: {
    params: ['installDir', 'appName', 'options'],
    args: (d) => [d, 'mirn.exe', { log: path.join(d, 'update.log'), watch: true, giveUpAfter: 3, window: 'Mirn' }],
  },
  prepare: {
    params: ['installDir', 'appName', 'options'],
    args: (d) => [d, 'mirn.exe', { log: path.join(d, 'update.log'), giveUpAfter: 3, window: 'Mirn' }],
  },
  cancelPrepared: { params: ['installDir'], args: (d) => [d] },
  recover: {
    params: ['installDir', 'appName', 'options'],
    args: (d) => [d, 'mirn.exe', { log: path.join(d, 'update.log') }],
  },
  lastOutcome: { params: ['installDir'], args: (d) => [d] },
  takeOutcome: { params: ['installDir'], args: (d) => [d] },
};
// A plain hand-over, whose log may be left out.
const plainHandOver = (/** @type {string} */ d) => [d, 'mirn.exe', { log: path.join(d, 'update.log') }];

/** The arguments of `fn` for `dir` with `param` (`options.x`: a property)
 * set to `c.value`, or to what `c.derive` makes of its good value; a
 * property set to undefined is left out.
 * @param {string} fn @param {string} dir @param {string} param
 * @param {{ value?: any, derive?: (good: any) => any }} c */
function argsWith(fn, dir, param, c, args = functions[fn].args(dir)) {
  const [name, property] = param.split('.');
  const i = functions[fn].params.indexOf(name);
  assert.ok(i >= 0, `${fn} has no parameter ${name}`);
  const given = [...args];
  const make = (/** @type {any} */ good) => (c.derive ? c.derive(good) : c.value);
  if (property === undefined) {
    given[i] = make(given[i]);
  } else {
    given[i] = { ...given[i] };
    const v = make(given[i][property]);
    if (v === undefined) delete given[i][property];
    else given[i][property] = v;
  }
  return given;
}

/** Each value of `cases` for `param` of `fn`: refused with its error by
 * the spied package, which loads nothing, and by the package itself, which
 * changes nothing.
 * @param {string} fn @param {string} param @param {Case[]} cases */
async function expectRefused(fn, param, cases, base = functions[fn].args) {
  for (const c of cases) {
    const label = `${fn} with ${param} ${c.what}`;
    const spied = spiedPackage();
    const dir = install();
    const before = snapshot(dir);
    for (const k of [spied.kit, kit]) {
      const error = await refusal(k, fn, argsWith(fn, dir, param, c, base(dir)));
      assert.ok(error instanceof c.error, `${label}: ${error.constructor.name} ${error.code} ${error.message}`);
      assert.equal(error.code, c.code, `${label}: ${error.message}`);
      assert.ok(error.message.includes(param), `${label}: the message does not name ${param}: ${error.message}`);
    }
    assert.deepEqual(spied.loads, [], `${label}: the DLL was loaded`);
    assert.deepEqual(snapshot(dir), before, `${label}: the install directory changed`);
  }
}

// Each kind of bad string; `empty: false` for a parameter that the kit
// takes empty (the application name: its default, mirn.exe), `absent:
// false` for one that may be left out.
/** @type {Case[]} */
const badStrings = [
  { what: 'a number', value: 7, ...TYPE },
  { what: 'a Buffer', value: Buffer.from('a.dat'), ...TYPE },
  { what: 'a String object', derive: (/** @type {string} */ s) => new String(s), ...TYPE },
  { what: 'undefined', value: undefined, absent: true, ...TYPE },
  { what: 'null', value: null, absent: true, ...TYPE },
  // The kit would read the good value before the NUL.
  { what: 'with a NUL', derive: (/** @type {string} */ s) => `${s}\0.other`, ...VALUE },
  { what: 'with a NUL at its end', derive: (/** @type {string} */ s) => `${s}\0`, ...VALUE },
  { what: 'of 32,768 UTF-16 units', value: 'a'.repeat(32768), ...RANGE },
  { what: 'of 16,384 surrogate pairs', value: '\u{1F600}'.repeat(16384), ...RANGE },
  { what: 'empty', value: '', empty: true, ...VALUE },
];

/** The bad strings for a parameter. */
function stringCases({ empty = true, absent = true } = {}) {
  return badStrings.filter((c) => (empty || !c.empty) && (absent || !c.absent));
}

/** @type {{ fn: string, param: string, empty?: boolean, absent?: boolean }[]} */
const stringParams = [
  ...Object.keys(functions).map((fn) => ({ fn, param: 'installDir' })),
  ...['createStageStream', 'stageFile', 'stageNewFile', 'stageRemoval'].map((fn) => ({ fn, param: 'target' })),
  ...['stageFile', 'stageNewFile'].map((fn) => ({ fn, param: 'sourcePath' })),
  ...['check', 'handOver', 'prepare', 'recover'].map((fn) => ({ fn, param: 'appName', empty: false })),
  { fn: 'handOver', param: 'options.log' },
  { fn: 'prepare', param: 'options.log' },
  { fn: 'prepare', param: 'options.window', absent: false },
  { fn: 'handOver', param: 'options.window', absent: false },
  { fn: 'recover', param: 'options.log' },
];

describe('strings: no NUL, at most 32,767 UTF-16 units, empty only where the kit takes it', () => {
  for (const p of stringParams) {
    test(`${p.fn}: ${p.param}`, () => expectRefused(p.fn, p.param, stringCases(p)));
  }
  test('handOver without watch: options.log', () =>
    expectRefused('handOver', 'options.log', stringCases({ absent: false }), plainHandOver));
});

const badHashes = [
  { what: 'a number', value: 7, ...TYPE },
  { what: 'a Buffer of 32 bytes', value: Buffer.from(HASH, 'hex'), ...TYPE },
  { what: 'true', value: true, ...TYPE },
  { what: 'of 63 digits', value: HASH.slice(1), ...VALUE },
  { what: 'of 65 digits', value: `${HASH}0`, ...VALUE },
  { what: 'with a digit that is no hex', value: `g${HASH.slice(1)}`, ...VALUE },
  { what: 'with a line end', value: `${HASH}\n`, ...VALUE },
  { what: 'with a NUL after it', value: `${HASH}\0`, ...VALUE },
  { what: 'empty', value: '', ...VALUE },
];

describe('the SHA-256: 64 hexadecimal digits, or none', () => {
  for (const fn of ['createStageStream', 'stageFile', 'stageNewFile']) {
    test(`${fn}: options.sha256`, () => expectRefused(fn, 'options.sha256', badHashes));
  }
});

describe('numbers: integers from 0 to 4,294,967,295', () => {
  test('handOver: options.giveUpAfter', () =>
    expectRefused('handOver', 'options.giveUpAfter', [
      { what: 'negative', value: -1, ...RANGE },
      { what: 'fractional', value: 2.5, ...RANGE },
      { what: 'NaN', value: NaN, ...RANGE },
      { what: 'Infinity', value: Infinity, ...RANGE },
      { what: '2 ** 32', value: 2 ** 32, ...RANGE },
      { what: 'a numeric string', value: '3', ...TYPE },
      { what: 'a BigInt', value: 3n, ...TYPE },
      { what: 'true', value: true, ...TYPE },
    ]));
  test('prepare: options.giveUpAfter', () =>
    expectRefused('prepare', 'options.giveUpAfter', [
      { what: 'negative', value: -1, ...RANGE },
      { what: '2 ** 32', value: 2 ** 32, ...RANGE },
      { what: 'a numeric string', value: '3', ...TYPE },
    ]));
  // Checked even where the hand-over does not pass it on.
  test('handOver without watch: options.giveUpAfter', () =>
    expectRefused('handOver', 'options.giveUpAfter', [{ what: 'negative', value: -1, ...RANGE }], plainHandOver));
});

const badOptions = [
  { what: 'a string', value: 'update.log', ...TYPE },
  { what: 'a number', value: 3, ...TYPE },
  { what: 'true', value: true, ...TYPE },
  { what: 'an array', value: [], ...TYPE },
  { what: 'a function', value: () => ({}), ...TYPE },
];

describe('options: an object, or none where they may be left out', () => {
  for (const fn of ['createStageStream', 'stageFile', 'stageNewFile', 'handOver']) {
    test(`${fn}: options`, () => expectRefused(fn, 'options', badOptions));
  }
  for (const fn of ['recover', 'prepare']) {
    test(`${fn}: options, which it needs`, () =>
      expectRefused(fn, 'options', [
        ...badOptions,
        { what: 'undefined', value: undefined, ...TYPE },
        { what: 'null', value: null, ...TYPE },
      ]));
  }
});

describe('booleans', () => {
  test('handOver: options.watch', () =>
    expectRefused('handOver', 'options.watch', [
      { what: 'a string', value: 'yes', ...TYPE },
      { what: '1', value: 1, ...TYPE },
      { what: '0', value: 0, ...TYPE },
      { what: 'an object', value: {}, ...TYPE },
    ]));
});

// What the checks let through reaches the kit: the spy sees it load.
describe('what the checks pass on', () => {
  const long = 'a'.repeat(32767);
  const accepted = [
    ...Object.keys(functions).map((fn) => ({ fn, param: '', what: 'its arguments', value: null })),
    { fn: 'stageRemoval', param: 'target', what: 'of 32,767 units', value: long },
    { fn: 'createStageStream', param: 'installDir', what: 'of 32,767 units', value: long },
    { fn: 'stageFile', param: 'sourcePath', what: 'of 16,383 surrogate pairs', value: '\u{1F600}'.repeat(16383) },
    { fn: 'check', param: 'appName', what: 'empty', value: '' },
    { fn: 'handOver', param: 'appName', what: 'empty', value: '' },
    { fn: 'recover', param: 'appName', what: 'empty', value: '' },
    { fn: 'stageFile', param: 'options', what: 'undefined', value: undefined },
    { fn: 'stageNewFile', param: 'options', what: 'null', value: null },
    // As the README passes a manifest's entry.
    { fn: 'createStageStream', param: 'options', what: 'with more', value: { target: 'a.dat', url: 'https://x/a' } },
    { fn: 'stageFile', param: 'options.sha256', what: 'in capitals', value: HASH.toUpperCase() },
    { fn: 'stageFile', param: 'options.sha256', what: 'null', value: null },
    { fn: 'handOver', param: 'options', what: 'undefined', value: undefined },
    { fn: 'handOver', param: 'options', what: 'null', value: null },
    { fn: 'handOver', param: 'options.watch', what: 'false', value: false },
    { fn: 'handOver', param: 'options.giveUpAfter', what: '0', value: 0 },
    { fn: 'handOver', param: 'options.giveUpAfter', what: '4,294,967,295', value: 0xffffffff },
    { fn: 'handOver', param: 'options.window', what: 'null', value: null },
  ];
  for (const c of accepted) {
    test(`${c.fn} with ${c.param === '' ? '' : `${c.param} `}${c.what}`, async () => {
      const spied = spiedPackage();
      const dir = install();
      const args = c.param === '' ? functions[c.fn].args(dir) : argsWith(c.fn, dir, c.param, c);
      const error = await refusal(spied.kit, c.fn, args);
      assert.equal(error.code, ERROR_MOD_NOT_FOUND, error.message);
      assert.equal(spied.loads.length, 1);
    });
  }

  test("a plain hand-over's log may be left out", async () => {
    for (const log of [undefined, null]) {
      const spied = spiedPackage();
      const dir = install();
      const args = argsWith('handOver', dir, 'options.log', { value: log }, plainHandOver(dir));
      const error = await refusal(spied.kit, 'handOver', args);
      assert.equal(error.code, ERROR_MOD_NOT_FOUND, error.message);
    }
  });

  // The fixture would show a call that got through: these change it.
  test('the good arguments of the staging calls change the install directory', async () => {
    for (const fn of ['createStageStream', 'stageFile', 'stageNewFile', 'stageRemoval']) {
      const dir = install();
      const before = snapshot(dir);
      const call = /** @type {any} */ (kit)[fn];
      const args = functions[fn].args(dir);
      await (fn === 'createStageStream' ? pipeline(Readable.from([Buffer.from('new')]), call(...args)) : call(...args));
      assert.notDeepEqual(snapshot(dir), before, fn);
    }
  });
});

describe('updateFailed: an array of strings, checked synchronously', () => {
  const bad = [
    { what: 'a string', argv: '--update-failed=5', name: 'argv' },
    { what: 'null', argv: null, name: 'argv' },
    { what: 'an array-like object', argv: { length: 1, 0: '--update-failed=5' }, name: 'argv' },
    { what: 'a number in it', argv: ['app.exe', 5], name: 'argv[1]' },
    { what: 'undefined in it', argv: [undefined], name: 'argv[0]' },
  ];
  for (const c of bad) {
    test(`refuses ${c.what}`, () => {
      assert.throws(() => kit.updateFailed(/** @type {any} */ (c.argv)), (/** @type {any} */ error) => {
        assert.equal(error.code, 'ERR_INVALID_ARG_TYPE');
        assert.ok(error instanceof TypeError);
        assert.ok(error.message.includes(`"${c.name}"`), error.message);
        return true;
      });
    });
  }
});
