// The host's plug-in mutation lock held by a second process, as a helper that is still running
// holds it: every command that takes the lock fails with the busy sentence until it is let go.
import { spawn } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';

export interface HeldLock {
  release(): Promise<void>;
}

// A POSIX record lock conflicts with the host's open-file-description lock on the same file.
const HOLDER = 'import fcntl, sys, time\nf = open(sys.argv[1], "a+")\nfcntl.lockf(f, fcntl.LOCK_EX)\nprint("locked", flush=True)\ntime.sleep(600)';

export async function holdMutationLock(appData: string): Promise<HeldLock> {
  const file = join(appData, 'plugin-mutation.lock');
  mkdirSync(dirname(file), { recursive: true });
  const child = spawn('python3', ['-c', HOLDER, file], { stdio: ['ignore', 'pipe', 'inherit'] });
  const ended = new Promise<void>((done) => child.once('exit', () => done()));
  await new Promise<void>((ready, failed) => {
    child.stdout.on('data', (data: Buffer) => {
      if (data.toString().includes('locked')) ready();
    });
    child.once('exit', (code) => failed(new Error(`the lock holder ended with ${code}`)));
  });
  let released = false;
  return {
    async release() {
      if (released) return;
      released = true;
      child.kill();
      await ended;
    },
  };
}
