// @ts-check
'use strict';
// Electron's main-process API as examples/electron_main.js uses it, for the
// Windows node.exe: the tests put it where `require('electron')` finds it.
// The application's executable is EXAMPLE_EXE; every window, dialog and end
// of the application is a JSON line appended to EXAMPLE_RECORD.
const fs = require('fs');

/** @param {Record<string, unknown>} entry */
function record(entry) {
  fs.appendFileSync(/** @type {string} */ (process.env.EXAMPLE_RECORD), `${JSON.stringify(entry)}\n`);
}

exports.app = {
  whenReady: () => Promise.resolve(),
  getPath(/** @type {string} */ name) {
    if (name !== 'exe') throw new Error(`the stub has no path '${name}'`);
    return /** @type {string} */ (process.env.EXAMPLE_EXE);
  },
  quit() {
    record({ quit: true });
    process.exit(0);
  },
  exit(code = 0) {
    record({ exit: code });
    process.exit(code);
  },
};

exports.BrowserWindow = class {
  constructor(/** @type {unknown} */ options) {
    record({ window: options });
  }
  loadFile(/** @type {string} */ file) {
    record({ loadFile: file });
    return Promise.resolve();
  }
};

exports.dialog = {
  showErrorBox(/** @type {string} */ title, /** @type {string} */ content) {
    record({ dialog: [title, content] });
  },
};
