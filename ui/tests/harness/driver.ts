// One kestrelbloom-driver process: host commands over its standard input and output.
import { spawn, type ChildProcessWithoutNullStreams } from 'node:child_process';
import { createInterface } from 'node:readline';

export type HostAnswer = { ok: unknown } | { err: string };

export class HostError extends Error {
  constructor(
    readonly command: string,
    readonly sentence: string,
  ) {
    super(`${command} failed: ${sentence}`);
  }
}

export class Driver {
  private readonly child: ChildProcessWithoutNullStreams;
  private readonly pending = new Map<number, (answer: HostAnswer) => void>();
  private nextId = 1;
  private ended = false;
  private readonly exited: Promise<number | null>;
  stderr = '';
  // Deep-link notifications the driver wrote, in order.
  readonly deepLinkEvents: string[][] = [];

  constructor(path: string, args: string[], env: Record<string, string>, cwd: string) {
    this.child = spawn(path, args, { env, cwd, stdio: ['pipe', 'pipe', 'pipe'] });
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (chunk: string) => {
      this.stderr += chunk;
    });
    createInterface({ input: this.child.stdout }).on('line', (line) => this.take(line));
    this.exited = new Promise((done) => {
      this.child.once('exit', (code) => {
        this.ended = true;
        const reason = `kestrelbloom-driver ended (exit code ${code ?? 'none'}) before answering: ${this.stderr.slice(-2000)}`;
        for (const resolve of this.pending.values()) resolve({ err: reason });
        this.pending.clear();
        done(code);
      });
    });
    this.child.stdin.on('error', () => {});
  }

  private take(line: string): void {
    let message: { id?: unknown; ok?: unknown; err?: unknown; event?: unknown; urls?: unknown };
    try {
      message = JSON.parse(line) as typeof message;
    } catch {
      this.stderr += `unreadable driver line: ${line}\n`;
      return;
    }
    if (message.event === 'deep-link' && Array.isArray(message.urls)) {
      this.deepLinkEvents.push(message.urls.map(String));
      return;
    }
    if (typeof message.id !== 'number') return;
    const resolve = this.pending.get(message.id);
    if (!resolve) return;
    this.pending.delete(message.id);
    resolve('err' in message ? { err: String(message.err) } : { ok: message.ok });
  }

  // The command's answer: { ok: result } or { err: sentence }.
  call(cmd: string, args: unknown = {}): Promise<HostAnswer> {
    if (this.ended) return Promise.resolve({ err: `kestrelbloom-driver has ended: ${this.stderr.slice(-2000)}` });
    const id = this.nextId++;
    return new Promise((resolve) => {
      this.pending.set(id, resolve);
      this.child.stdin.write(`${JSON.stringify({ id, cmd, args: args ?? {} })}\n`);
    });
  }

  // The command's result, or a HostError with its sentence.
  async run<T = unknown>(cmd: string, args: unknown = {}): Promise<T> {
    const answer = await this.call(cmd, args);
    if ('err' in answer) throw new HostError(cmd, answer.err);
    return answer.ok as T;
  }

  // Ends the input; the driver answers what it has and exits. Killed after the time limit.
  async close(limitMs = 15_000): Promise<number | null> {
    if (!this.ended) this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill('SIGKILL'), limitMs);
    try {
      return await this.exited;
    } finally {
      clearTimeout(timer);
    }
  }
}
