// @ts-check
// main.js of MyApp, an Electron application that updates itself through the
// kit's npm package: the whole update, start-up included. The authors' guide
// and the package's README quote the lines between each "guide:" mark and
// the next "guide: end" (the test command checks that they quote them as
// they are here, and counts them).
//
// At its start it finishes or waits out an update, tells its user how the
// last one ended and, after a failed one, drops what is still staged; then
// it opens its window. Once it has the new version's files it stages them,
// hands over and quits, and the updater starts it again.
//
// Until the kit can fetch a release from a feed, the new app.dat comes from
// a file the application downloaded itself, named on its command line:
//   MyApp.exe --update-from=C:\Users\me\Downloads\app.dat
'use strict';
const { app, BrowserWindow, dialog } = require('electron');
const path = require('path');

// guide: setup
const kit = require('update-client');
const installDir = path.dirname(app.getPath('exe'));
const log = path.join(installDir, 'update.log');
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
    // Until kit.fetch takes this place: the file named after --update-from=.
    const download = process.argv.find((arg) => arg.startsWith('--update-from='));
    if (!download) return;
    await kit.stageFile(installDir, 'app.dat', download.slice('--update-from='.length));
    // guide: end

    // guide: hand-over
    await kit.handOver(installDir, 'MyApp.exe', { log, watch: true });
    app.quit(); // the updater waits until the application's files are free
    // guide: end
  })
  .catch((error) => dialog.showErrorBox('MyApp', `The update failed: ${error.message}`));
