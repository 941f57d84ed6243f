// An author's TypeScript project that has the package but not @types/node
// (tests/node/run.sh checks it with tsc --strict): every call with its
// types, and the misuses they refuse.
import * as kit from 'update-client';

const installDir = 'C:\\Program Files\\MyApp';
const log = 'C:\\Program Files\\MyApp\\update.log';

export async function startUp(argv: readonly string[]): Promise<string> {
  const recovery: kit.Recovery = await kit.recover(installDir, 'MyApp.exe', { log });
  if (recovery !== 'none') return recovery;
  const outcome: kit.Outcome | null = await kit.takeOutcome(installDir);
  const last: kit.Outcome | null = await kit.lastOutcome(installDir);
  const failed: number | null = kit.updateFailed(argv);
  if (failed !== null) {
    const removed: number = await kit.discard(installDir);
    return `${outcome?.result ?? last?.result}: ${failed}, ${removed} removed`;
  }
  return 'started';
}

export async function update(download: string, sha256: string): Promise<void> {
  await kit.stageFile(installDir, 'app.dat', download, { sha256 });
  await kit.stageNewFile(installDir, 'lib\\new.dll', download, { sha256: null });
  await kit.stageRemoval(installDir, 'old.dll');
  const stream: kit.StageStream = kit.createStageStream(installDir, 'core.dll', { sha256 });
  const target: string = stream.path;
  stream.destroy(new Error(`not needed: ${target}`));
  const problem: kit.CheckProblem | null = await kit.check(installDir, 'MyApp.exe');
  if (problem !== null) throw new Error(`${problem.code}: ${problem.problem}`);
  await kit.handOver(installDir, 'MyApp.exe', { log, watch: true, giveUpAfter: 120, window: 'MyApp' });
  await kit.handOver(installDir, 'MyApp.exe', { log });
}

// A signal without Node's or the DOM's types: anything with their shape.
interface Aborter {
  readonly signal: { readonly aborted: boolean; addEventListener(type: 'abort', listener: () => void): void;
    removeEventListener(type: 'abort', listener: () => void): void };
}

export async function fetchAndPrepare(publicKey: string, aborter: Aborter): Promise<string> {
  const progress: number[] = [];
  const fetched: kit.Fetched = await kit.fetch(installDir, 'https://updates.example.com/myapp/', {
    publicKey,
    channel: 'beta',
    onProgress: ({ done, total }) => progress.push(done / total),
    signal: aborter.signal,
  });
  if (fetched.result === 'up-to-date') return fetched.version;
  const counts: number = fetched.filesFetched + fetched.bytesFetched + fetched.filesKept + fetched.filesReused;
  await kit.prepare(installDir, 'MyApp.exe', { log, giveUpAfter: 600, window: 'MyApp' });
  const undone: boolean = await kit.cancelPrepared(installDir);
  return `${counts} ${fetched.filesDropped} ${undone}`;
}

export function codeOf(error: unknown): number | string | undefined {
  const e = error as kit.UpdateError | kit.ArgumentError;
  return e.code;
}

export async function misuses(): Promise<void> {
  // @ts-expect-error recover needs its log
  await kit.recover(installDir, 'MyApp.exe');
  // @ts-expect-error a watched hand-over needs a log
  await kit.handOver(installDir, 'MyApp.exe', { watch: true });
  // @ts-expect-error a SHA-256 is a string
  await kit.stageFile(installDir, 'app.dat', 'x', { sha256: 42 });
  // @ts-expect-error a fetch needs its public key
  await kit.fetch(installDir, 'https://updates.example.com/myapp/', {});
  // @ts-expect-error a prepare needs a log
  await kit.prepare(installDir, 'MyApp.exe', {});
  // @ts-expect-error progress is an object of numbers
  await kit.fetch(installDir, 'u', { publicKey: 'k', onProgress: (done: string) => done });
  // @ts-expect-error there is no such result
  const result: kit.Outcome['result'] = 'failed';
  void result;
}
