'use strict';
// The staging kit of update.exe for Node: update_client.dll (beside this
// file) through koffi. Every call that touches a file runs on a worker
// thread of libuv's pool (koffi's `.async`), never on the event loop; every
// failure of the kit rejects with an Error whose `code` is its Win32 error
// code and whose message is the system's text for it with the path it
// concerns. Every argument is checked first, as Node's own functions check
// theirs: a bad one rejects with Node's TypeError or RangeError, and nothing
// is loaded or called.

const fs = require('fs');
const path = require('path');
const { Writable } = require('stream');
const { inspect } = require('util');

const ERROR_FILE_NOT_FOUND = 2;
const ERROR_NO_MORE_ITEMS = 259;
const ERROR_INVALID_DATA = 13;
const ERROR_MOD_NOT_FOUND = 126;
const ERROR_BUSY = 170;
const ERROR_SUCCESS_RESTART_REQUIRED = 3011;

// The bindings, made at the first call: a module that only names the kit
// (for its types, or on another system) loads nothing.
let bound = null;

// The DLL beside this file. In an Electron application packed into an asar
// archive, Windows can load no DLL from inside the archive: the package is
// unpacked beside it (app.asar.unpacked), and the DLL is loaded from there.
function dllPath() {
  const beside = path.join(__dirname, 'update_client.dll');
  const unpacked = beside.replace(/\.asar(?=[\\/])/, '.asar.unpacked');
  return unpacked !== beside && fs.existsSync(unpacked) ? unpacked : beside;
}

// A structure of update_client.h as koffi lays it out on this machine must
// be the header's on 64-bit Windows, member by member: a wrong one would
// have the kit read and write past what the package gave it.
function checkLayout(koffi, name, size, offsets) {
  const found = { sizeof: koffi.sizeof(name) };
  const wanted = { sizeof: size };
  for (const [member, offset] of Object.entries(offsets)) {
    found[member] = koffi.offsetof(name, member);
    wanted[member] = offset;
  }
  const wrong = Object.keys(wanted).filter((key) => found[key] !== wanted[key]);
  if (wrong.length > 0) {
    const said = wrong.map((key) => `${key} ${found[key]} instead of ${wanted[key]}`).join(', ');
    throw new Error(`struct ${name} is not laid out as update_client.h has it: ${said}`);
  }
}

function bind() {
  const koffi = require('koffi');
  const lib = koffi.load(dllPath());
  const kernel32 = koffi.load('kernel32.dll');
  koffi.opaque('update_stage');
  const watchOptions = koffi.struct('update_watch_options', {
    size: 'uint32_t',
    give_up_after_seconds: 'uint32_t',
    window_title: 'const char16_t *',
  });
  checkLayout(koffi, 'update_watch_options', 16, { size: 0, give_up_after_seconds: 4, window_title: 8 });
  const outcome = koffi.struct('update_outcome', {
    size: 'uint32_t',
    result: 'uint32_t',
    recovered: 'uint32_t',
    has_status: 'uint32_t',
    status: 'uint32_t',
    error_code: 'uint32_t',
    put_back: 'uint32_t',
    path_length: 'uint32_t',
    path: 'char16_t *',
    path_size: 'size_t',
  });
  checkLayout(koffi, 'update_outcome', 48, {
    size: 0,
    result: 4,
    recovered: 8,
    has_status: 12,
    status: 16,
    error_code: 20,
    put_back: 24,
    path_length: 28,
    path: 32,
    path_size: 40,
  });
  const S = 'const char16_t *';
  return {
    watchOptionsSize: koffi.sizeof(watchOptions),
    outcomeSize: koffi.sizeof(outcome),
    begin: lib.func(`uint32_t update_stage_begin(${S} dir, ${S} target, _Out_ update_stage **stage)`),
    beginUnhashed: lib.func(`uint32_t update_stage_begin_unhashed(${S} dir, ${S} target, _Out_ update_stage **stage)`),
    write: lib.func('uint32_t update_stage_write(update_stage *stage, const void *data, size_t size)'),
    commit: lib.func('uint32_t update_stage_commit(update_stage *stage, const void *expected_sha256)'),
    abort: lib.func('void update_stage_abort(update_stage *stage)'),
    stageFile: lib.func(`uint32_t update_stage_file(${S} dir, ${S} target, ${S} source, const void *sha256)`),
    stageNewFile: lib.func(`uint32_t update_stage_new_file(${S} dir, ${S} target, ${S} source, const void *sha256)`),
    stageRemoval: lib.func(`uint32_t update_stage_removal(${S} dir, ${S} target)`),
    discard: lib.func(`uint32_t update_discard_staged(${S} dir, _Out_ uint32_t *removed)`),
    handOver: lib.func(`uint32_t update_hand_over(${S} dir, ${S} app, ${S} log)`),
    handOverWatched: lib.func(`uint32_t update_hand_over_watched(${S} dir, ${S} app, ${S} log)`),
    handOverWatchedEx: lib.func(
      `uint32_t update_hand_over_watched_ex(${S} dir, ${S} app, ${S} log, const update_watch_options *options)`,
    ),
    check: lib.func(`uint32_t update_check_staged(${S} dir, ${S} app, void *problem, size_t size)`),
    recover: lib.func(`uint32_t update_recover(${S} dir, ${S} app, ${S} log)`),
    lastOutcome: lib.func(`uint32_t update_last_outcome(${S} dir, _Inout_ update_outcome *outcome)`),
    takeOutcome: lib.func(`uint32_t update_take_outcome(${S} dir, _Inout_ update_outcome *outcome)`),
    formatMessage: kernel32.func(
      'uint32_t __stdcall FormatMessageW(uint32_t flags, void *source, uint32_t id, uint32_t lang, ' +
        'void *buffer, uint32_t size, void *args)',
    ),
  };
}

function kit() {
  if (bound === null) {
    try {
      bound = bind();
    } catch (cause) {
      const error = new Error(`cannot load the kit (${dllPath()}): ${cause.message}`);
      error.code = ERROR_MOD_NOT_FOUND;
      error.path = dllPath();
      throw error;
    }
  }
  return bound;
}

// The system's text for a Win32 code, without its line end.
function systemText(code) {
  const FORMAT_MESSAGE_IGNORE_INSERTS = 0x200;
  const FORMAT_MESSAGE_FROM_SYSTEM = 0x1000;
  const units = 1024;
  const buffer = Buffer.alloc(units * 2);
  let n = 0;
  try {
    n = kit().formatMessage(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, null, code, 0, buffer, units,
      null);
  } catch {
    n = 0;
  }
  const text = buffer.toString('utf16le', 0, n * 2).trim();
  return text === '' ? `Win32 error ${code}` : text;
}

// The Error of a failed call: the system's text with the path it concerns.
function win32Error(code, concerns, extra) {
  const error = new Error(`${systemText(code)} (${concerns})`);
  error.code = code;
  error.path = concerns;
  if (extra) Object.assign(error, extra);
  return error;
}

// Runs a kit function on a worker thread; resolves its return value.
function run(fn, ...args) {
  return new Promise((resolve, reject) => {
    fn.async(...args, (error, result) => (error ? reject(error) : resolve(result)));
  });
}

// --- The checks of the arguments ---------------------------------------
// A C string ends at its first NUL, so a JS string holding one would reach
// the kit cut short, naming another file; the kit reads no path longer than
// Windows takes. Each check gives the value to pass on or throws the error
// that Node's own functions throw for such an argument (fs for a path with
// a NUL, child_process for an empty file name): ERR_INVALID_ARG_TYPE for a
// wrong type, ERR_INVALID_ARG_VALUE for a value that is none, and
// ERR_OUT_OF_RANGE for a number or a length outside its range. `name` is the
// parameter's or the option's name in index.d.ts ("options.log").

// The longest path Windows takes, in UTF-16 units (String's length).
const MAX_PATH_UNITS = 32767;
const MAX_UINT32 = 0xffffffff;

function argumentError(Class, code, message) {
  const error = new Class(message);
  error.code = code;
  return error;
}

const received = (value) => {
  if (value === null || value === undefined) return `Received ${value}`;
  if (typeof value === 'function') return `Received function ${value.name || '<anonymous>'}`;
  if (typeof value === 'object') {
    const kind = value.constructor?.name;
    return kind ? `Received an instance of ${kind}` : `Received ${inspect(value, { depth: -1 })}`;
  }
  const shown = inspect(value, { maxStringLength: 25 });
  return `Received type ${typeof value} (${shown})`;
};

const kindOf = (name) => (name.includes('.') ? 'property' : 'argument');

function typeError(name, expected, value) {
  return argumentError(
    TypeError,
    'ERR_INVALID_ARG_TYPE',
    `The "${name}" ${kindOf(name)} must be ${expected}. ${received(value)}`,
  );
}

function valueError(name, reason, value) {
  const shown = inspect(value, { maxStringLength: 80 });
  const message = `The ${kindOf(name)} '${name}' ${reason}. Received ${shown}`;
  return argumentError(TypeError, 'ERR_INVALID_ARG_VALUE', message);
}

function rangeError(what, range, value) {
  const message = `The ${what} is out of range. It must be ${range}. Received ${value}`;
  return argumentError(RangeError, 'ERR_OUT_OF_RANGE', message);
}

// A string for the kit: `empty` where the C function takes an empty one,
// `optional` where undefined or null (then null) leaves it out.
function text(value, name, { empty = false, optional = false } = {}) {
  if (optional && (value === undefined || value === null)) return null;
  if (typeof value !== 'string') throw typeError(name, 'of type string', value);
  if (value.includes('\0')) throw valueError(name, 'must be a string without null bytes', value);
  if (value.length > MAX_PATH_UNITS) {
    throw rangeError(`length of "${name}"`, `<= ${MAX_PATH_UNITS} UTF-16 units`, value.length);
  }
  if (!empty && value === '') throw valueError(name, 'must not be empty', value);
  return value;
}

// An options object: undefined or null are none ({}), unless `required`.
function optionsOf(value, name, { required = false } = {}) {
  if (!required && (value === undefined || value === null)) return {};
  if (typeof value !== 'object' || value === null || Array.isArray(value)) {
    throw typeError(name, 'of type object', value);
  }
  return value;
}

// The 32 bytes of a SHA-256 given as 64 hexadecimal digits; null for none.
function digestOf(value, name) {
  if (value === undefined || value === null) return null;
  if (typeof value !== 'string') throw typeError(name, 'of type string', value);
  if (!/^[0-9A-Fa-f]{64}$/.test(value)) throw valueError(name, 'must be 64 hexadecimal digits', value);
  return Buffer.from(value, 'hex');
}

// A whole number the kit takes as a uint32_t; null for none.
function uint32(value, name) {
  if (value === undefined || value === null) return null;
  if (typeof value !== 'number') throw typeError(name, 'of type number', value);
  if (!Number.isInteger(value)) throw rangeError(`value of "${name}"`, 'an integer', value);
  if (value < 0 || value > MAX_UINT32) throw rangeError(`value of "${name}"`, `>= 0 && <= ${MAX_UINT32}`, value);
  return value;
}

// A boolean option; false for none.
function flag(value, name) {
  if (value === undefined || value === null) return false;
  if (typeof value !== 'boolean') throw typeError(name, 'of type boolean', value);
  return value;
}

function targetPath(installDir, target) {
  return path.win32.join(installDir, target);
}

// A Writable that stages `target` with what is written to it: begin on
// construction, each write appended on a worker thread in order, the commit
// at `end()` (`finish` once it is committed). Any failure, a hash mismatch
// (ERROR_INVALID_DATA) included, and `destroy()` before the end abort the
// stage: the temporary file is deleted and nothing is staged. Bad arguments
// error the stream at its construction, with nothing begun.
class StageStream extends Writable {
  #installDir = '';
  #target = '';
  #digest = null;
  #refused = null;
  #stage = null;
  #busy = Promise.resolve();

  constructor(installDir, target, options) {
    super({ highWaterMark: 1 << 20, decodeStrings: true });
    this.path = '';
    try {
      this.#installDir = text(installDir, 'installDir');
      this.#target = text(target, 'target');
      this.#digest = digestOf(optionsOf(options, 'options').sha256, 'options.sha256');
      this.path = targetPath(installDir, target);
    } catch (error) {
      this.#refused = error;
    }
  }

  // The work of one call, which the next waits for and `_destroy` too.
  #track(promise) {
    this.#busy = promise.then(
      () => undefined,
      () => undefined,
    );
    return promise;
  }

  _construct(callback) {
    if (this.#refused !== null) return callback(this.#refused);
    this.#track(
      (async () => {
        const api = kit();
        const out = [null];
        const code = await run(this.#digest ? api.begin : api.beginUnhashed, this.#installDir, this.#target, out);
        if (code !== 0) throw win32Error(code, this.path);
        this.#stage = out[0];
      })(),
    ).then(() => callback(), callback);
  }

  #append(data, callback) {
    this.#track(
      (async () => {
        const code = await run(kit().write, this.#stage, data, data.length);
        if (code !== 0) throw win32Error(code, this.path);
      })(),
    ).then(() => callback(), callback);
  }

  _write(chunk, _encoding, callback) {
    this.#append(chunk, callback);
  }

  // What arrived while the last write ran goes to the kit in one call.
  _writev(chunks, callback) {
    this.#append(chunks.length === 1 ? chunks[0].chunk : Buffer.concat(chunks.map((c) => c.chunk)), callback);
  }

  _final(callback) {
    // The commit ends the stage whatever it returns.
    const stage = this.#stage;
    this.#stage = null;
    this.#track(
      (async () => {
        const code = await run(kit().commit, stage, this.#digest);
        if (code !== 0) throw win32Error(code, this.path);
      })(),
    ).then(() => callback(), callback);
  }

  _destroy(error, callback) {
    // A write may still run on its worker thread: the abort waits for it.
    this.#busy
      .then(async () => {
        const stage = this.#stage;
        this.#stage = null;
        if (stage !== null) await run(kit().abort, stage);
      })
      .then(
        () => callback(error),
        () => callback(error),
      );
  }
}

function createStageStream(installDir, target, options) {
  return new StageStream(installDir, target, options);
}

async function stageFrom(fnName, installDir, target, sourcePath, options) {
  text(installDir, 'installDir');
  text(target, 'target');
  text(sourcePath, 'sourcePath');
  const digest = digestOf(optionsOf(options, 'options').sha256, 'options.sha256');
  const concerns = targetPath(installDir, target);
  const code = await run(kit()[fnName], installDir, target, sourcePath, digest);
  if (code !== 0) throw win32Error(code, `${concerns} from ${sourcePath}`, { source: sourcePath });
}

function stageFile(installDir, target, sourcePath, options) {
  return stageFrom('stageFile', installDir, target, sourcePath, options);
}

function stageNewFile(installDir, target, sourcePath, options) {
  return stageFrom('stageNewFile', installDir, target, sourcePath, options);
}

async function stageRemoval(installDir, target) {
  text(installDir, 'installDir');
  text(target, 'target');
  const code = await run(kit().stageRemoval, installDir, target);
  if (code !== 0) throw win32Error(code, targetPath(installDir, target));
}

// null when nothing would stop the updater, or the first problem's code and
// its line. An empty application name is the kit's default (mirn.exe).
async function check(installDir, appName) {
  text(installDir, 'installDir');
  text(appName, 'appName', { empty: true });
  // Room for a line with two paths of the longest length.
  const units = 3 * 32768;
  const problem = Buffer.alloc(units * 2);
  const code = await run(kit().check, installDir, appName, problem, units);
  if (code === 0) return null;
  const line = utf16z(problem);
  // A bad argument has no line: it is no problem of the install directory.
  if (line === '') throw win32Error(code, installDir);
  return { code, problem: line };
}

function utf16z(buffer) {
  let end = 0;
  while (end + 1 < buffer.length && buffer.readUInt16LE(end) !== 0) end += 2;
  return buffer.toString('utf16le', 0, end);
}

async function discard(installDir) {
  text(installDir, 'installDir');
  const removed = [0];
  const code = await run(kit().discard, installDir, removed);
  if (code !== 0) throw win32Error(code, installDir, { removed: removed[0] });
  return removed[0];
}

// The watcher's options are checked whether or not the hand-over is
// watched; only a watched one passes them on.
async function handOver(installDir, appName, given) {
  text(installDir, 'installDir');
  text(appName, 'appName', { empty: true });
  const options = optionsOf(given, 'options');
  const watch = flag(options.watch, 'options.watch');
  const log = text(options.log, 'options.log', { optional: !watch });
  const giveUpAfter = uint32(options.giveUpAfter, 'options.giveUpAfter');
  const window = text(options.window, 'options.window', { optional: true });
  const api = kit();
  let code;
  if (!watch) {
    code = await run(api.handOver, installDir, appName, log);
  } else if (giveUpAfter === null && window === null) {
    code = await run(api.handOverWatched, installDir, appName, log);
  } else {
    const watchOptions = { size: api.watchOptionsSize, give_up_after_seconds: giveUpAfter ?? 0, window_title: window };
    code = await run(api.handOverWatchedEx, installDir, appName, log, watchOptions);
  }
  if (code !== 0) throw win32Error(code, installDir);
}

async function recover(installDir, appName, options) {
  text(installDir, 'installDir');
  text(appName, 'appName', { empty: true });
  const log = text(optionsOf(options, 'options', { required: true }).log, 'options.log');
  const code = await run(kit().recover, installDir, appName, log);
  if (code === 0) return 'none';
  if (code === ERROR_BUSY) return 'busy';
  if (code === ERROR_SUCCESS_RESTART_REQUIRED) return 'restarting';
  throw win32Error(code, installDir);
}

// The spelling of each UPDATE_OUTCOME_..., as update-stage.exe's outcome
// command prints it too.
const RESULTS = { 1: 'done', 2: 'rolled-back', 3: 'incomplete', 4: 'not-started' };
// Units for the outcome's path: any Windows path and its NUL.
const PATH_UNITS = 32768;

// The outcome that `call` gives (update_last_outcome's or
// update_take_outcome's); null for `none`, the code of there being none.
async function readOutcome(installDir, call, none) {
  text(installDir, 'installDir');
  const api = kit();
  const where = Buffer.alloc(PATH_UNITS * 2);
  const outcome = {
    size: api.outcomeSize,
    result: 0,
    recovered: 0,
    has_status: 0,
    status: 0,
    error_code: 0,
    put_back: 0,
    path_length: 0,
    path: where,
    path_size: PATH_UNITS,
  };
  const code = await run(api[call], installDir, outcome);
  if (code === none) return null;
  if (code !== 0) throw win32Error(code, installDir);
  const result = RESULTS[outcome.result];
  if (result === undefined || outcome.path_length >= PATH_UNITS) throw win32Error(ERROR_INVALID_DATA, installDir);
  return {
    result,
    recovered: outcome.recovered !== 0,
    status: outcome.has_status !== 0 ? outcome.status : null,
    errorCode: outcome.error_code,
    path: outcome.path_length === 0 ? null : where.toString('utf16le', 0, 2 * outcome.path_length),
    putBack: outcome.put_back,
  };
}

function lastOutcome(installDir) {
  return readOutcome(installDir, 'lastOutcome', ERROR_FILE_NOT_FOUND);
}

// The last outcome, marked taken: null when there is none left to take.
function takeOutcome(installDir) {
  return readOutcome(installDir, 'takeOutcome', ERROR_NO_MORE_ITEMS);
}

// N of the argument "--update-failed=N" with which the watcher restarts
// the application after an update that did not finish; null without one.
// Synchronous: a bad `argv` throws.
function updateFailed(argv = process.argv) {
  if (!Array.isArray(argv)) throw typeError('argv', 'an instance of Array', argv);
  argv.forEach((arg, i) => {
    if (typeof arg !== 'string') throw typeError(`argv[${i}]`, 'of type string', arg);
  });
  for (const arg of argv) {
    const match = /^--update-failed=([0-9]{1,10})$/.exec(arg);
    if (match) {
      const n = Number(match[1]);
      if (n <= 0xffffffff) return n;
    }
  }
  return null;
}

module.exports = {
  createStageStream,
  stageFile,
  stageNewFile,
  stageRemoval,
  check,
  discard,
  handOver,
  recover,
  lastOutcome,
  takeOutcome,
  updateFailed,
};
