// @ts-check
// main.js of MyApp, an Electron application that updates itself through the
// kit's npm package: the whole update, start-up included. The authors' guide
// and the package's README quote the lines between each "guide:" mark and
// the next "guide: end" (the test command checks that they quote them as
// they are here, and counts them).
//
// At its start it finishes or waits out an update, tells its user how the
// last one ended and, after a failed one, drops what is still staged; then
// it opens its window and fetches the feed's release. When that staged a new
// version it hands over and quits, and the updater starts it again.
//
// The feed's address and public key are the author's own (the key's line as
// update-stage.exe keygen wrote it); the package's tests put their own in.
'use strict';
const { app, BrowserWindow, dialog } = require('electron');
const path = require('path');

// guide: setup
const kit = require('update-client');
const installDir = path.dirname(app.getPath('exe'));
const log = path.join(installDir, 'update.log');
// The feed: the folder that holds stable.json, and keygen's line.
const feed = 'https://updates.example.com/myapp/';
const publicKey = 'MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEY8m6siufaGabC2Xjfpi4Ke8VSq' +
  'mrssYAkZ3+mRm8B0QUt9NB9Ude8CJVYb+6mJjDqoiYtPc9LUAa0+H1E8DsTg==';
// guide: end

function createWindow() {
  new BrowserWindow({ width: 800, height: 600 }).loadFile('index.html');
}

app
  .whenReady()
  .then(async () => {
    // guide: start-up
    // 'restarting' (a watcher finishes a stopped update) or 'busy' (an update
    // runs; its window is in front now): quit at once, without a window.
    if ((await kit.recover(installDir, 'MyApp.exe', { log })) !== 'none') return app.exit(0);
    const outcome = await kit.takeOutcome(installDir); // null once taken
    if (outcome && outcome.result !== 'done') dialog.showErrorBox('MyApp', 'The update failed.');
    // guide: end
    createWindow();
    // guide: update-failed
    if (kit.updateFailed() !== null) return kit.discard(installDir); // no new attempt in this run
    // guide: end

    // guide: fetch
    if ((await kit.fetch(installDir, feed, { publicKey })).result === 'up-to-date') return;
    // guide: end

    // guide: hand-over
    await kit.handOver(installDir, 'MyApp.exe', { log, watch: true });
    app.quit(); // the updater waits until the application's files are free
    // guide: end
  })
  .catch((error) => dialog.showErrorBox('MyApp', `The update failed: ${error.message}`));
