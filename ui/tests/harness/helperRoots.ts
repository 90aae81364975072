// The elevated helper of a test build takes its protected roots from files in a setting folder
// that the build fixes beside the program (`test-helper-settings`), never from its environment.
// A page whose driver is told of program-files folders names them there too, for its own time.
import { chmodSync, mkdirSync, realpathSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';

let written = 0;

export function nameHelperRoots(driver: string, roots: string[]): () => void {
  if (roots.length === 0 || process.platform === 'win32') return () => {};
  const settings = join(dirname(realpathSync(driver)), 'test-helper-settings');
  const folder = join(settings, 'protected-plugin-roots');
  mkdirSync(folder, { recursive: true });
  // The helper reads only a setting that nobody but its own user may change.
  chmodSync(settings, 0o755);
  chmodSync(folder, 0o755);
  const file = join(folder, `e2e-${process.pid}-${written++}`);
  writeFileSync(`${file}.tmp`, roots.map((root) => `${root}\n`).join(''), { mode: 0o644 });
  chmodSync(`${file}.tmp`, 0o644);
  renameSync(`${file}.tmp`, file);
  return () => rmSync(file, { force: true });
}
