// Package fixtures: a real ZIP archive made by the zip command line from files in a temporary
// folder, and the digest the catalog pins it with.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';

// `files` maps archive paths ("Vintage Delay.vst3/Contents/x86_64-win/Vintage Delay.vst3") to contents.
export function makeZip(files: Record<string, string | Buffer>): Buffer {
  const folder = mkdtempSync(join(tmpdir(), 'kb-e2e-zip-'));
  try {
    const names = Object.keys(files);
    for (const name of names) {
      mkdirSync(dirname(join(folder, 'files', name)), { recursive: true });
      writeFileSync(join(folder, 'files', name), files[name]!);
    }
    execFileSync('zip', ['-q', '-X', join(folder, 'package.zip'), ...names], { cwd: join(folder, 'files') });
    return readFileSync(join(folder, 'package.zip'));
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}

export function sha256Hex(bytes: Buffer | string): string {
  return createHash('sha256').update(bytes).digest('hex');
}
