// @ts-check
'use strict';
// A Node application that updates itself as the package's README shows:
// at its start the recovery and the last outcome, then every downloaded file
// streamed into its stage, the check and the hand-over; then it quits.
// Its one argument names a JSON file:
//   { installDir, appName, log, files: [{ target, source, sha256 }],
//     newFiles: [...same...], removals: [target], handOver: {...}, discard, prepare, report }
// (discard: false keeps what was staged before; prepare: true prepares the
// update first, tries to stage once more while it is prepared, and hands
// over only when prepare is not 'only').
// It writes what it saw to `report` (JSON) before it hands over.
const fs = require('fs');
const { pipeline } = require('stream/promises');
const kit = require('../../node');

async function main() {
  const plan = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
  /** @type {Record<string, unknown>} */
  const report = { argv: process.argv.slice(3), updateFailed: kit.updateFailed(process.argv) };
  const write = () => fs.writeFileSync(plan.report, JSON.stringify(report));
  try {
    report.recovery = await kit.recover(plan.installDir, plan.appName, { log: plan.log });
    report.lastOutcome = await kit.lastOutcome(plan.installDir);
    if (plan.discard !== false) report.discarded = await kit.discard(plan.installDir);
    for (const file of plan.files) {
      await pipeline(fs.createReadStream(file.source), kit.createStageStream(plan.installDir, file.target, file));
    }
    for (const file of plan.newFiles || []) await kit.stageNewFile(plan.installDir, file.target, file.source, file);
    for (const target of plan.removals || []) await kit.stageRemoval(plan.installDir, target);
    report.check = await kit.check(plan.installDir, plan.appName);
    if (plan.prepare) {
      await kit.prepare(plan.installDir, plan.appName, { log: plan.log, ...plan.handOver });
      report.prepared = true;
      const file = plan.files[0];
      report.stagedWhilePrepared = await kit.stageFile(plan.installDir, file.target, file.source, file).then(
        () => 0,
        (/** @type {any} */ e) => e.code,
      );
      if (plan.prepare === 'only') {
        write();
        return;
      }
    }
    await kit.handOver(plan.installDir, plan.appName, { log: plan.log, watch: true, ...plan.handOver });
    report.handedOver = true;
  } catch (error) {
    const e = /** @type {import('../../node').UpdateError} */ (error);
    report.error = { code: e.code, message: e.message };
  }
  write();
}

main();
