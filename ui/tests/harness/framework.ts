// The desktop framework's operations as the page sees them (`plugin:<name>|<op>`), answered
// from the test's script. Operations the window does not grant are refused as the window does.
import { readFileSync } from 'node:fs';
import { configFile } from './paths';

const FAIL = Symbol('fail');
const SEQUENCE = Symbol('sequence');

export interface Failure {
  [FAIL]: string;
}
export interface Sequence {
  [SEQUENCE]: FrameworkAnswer[];
}
export type FrameworkAnswer =
  | Failure
  | ((args: Record<string, unknown>) => unknown | Promise<unknown>)
  | string
  | number
  | boolean
  | null
  | unknown[]
  | Record<string, unknown>;
export type FrameworkScript = Record<string, FrameworkAnswer | Sequence>;

// The operation rejects with this sentence.
export function fail(sentence: string): Failure {
  return { [FAIL]: sentence };
}

// One answer per call, in order; the last one answers every later call.
export function sequence(...answers: FrameworkAnswer[]): Sequence {
  return { [SEQUENCE]: answers };
}

interface ConfigPart {
  version: string;
  productName: string;
  identifier: string;
  capabilities: { permissions: Record<string, string[]> };
}

const config = JSON.parse(readFileSync(configFile, 'utf8')) as ConfigPart;
export const APP_VERSION = config.version;
const granted = new Set(Object.values(config.capabilities.permissions).flat());

// What an unscripted operation answers: the program's own answers where they need no desktop,
// a cancelled dialog, and nothing to update.
const DEFAULTS: FrameworkScript = {
  'plugin:app|version': config.version,
  'plugin:app|name': config.productName,
  'plugin:app|identifier': config.identifier,
  'plugin:deep-link|get_current': null,
  'plugin:dialog|open': null,
  'plugin:dialog|save': null,
  'plugin:opener|open_url': null,
  'plugin:opener|reveal_item_in_dir': null,
  'plugin:process|restart': null,
  'plugin:updater|check': null,
  'plugin:updater|download': fail('There is no update to install.'),
  'plugin:updater|install': fail('There is no update to install.'),
  'plugin:updater|download_and_install': fail('There is no update to install.'),
};

export type Outcome = { ok: unknown } | { err: string };

export class Framework {
  private readonly script: FrameworkScript;
  private readonly calls = new Map<string, number>();
  // Listener handler ids by event name, as registered through plugin:event|listen.
  readonly listeners = new Map<string, number[]>();

  constructor(script: FrameworkScript = {}) {
    this.script = { ...DEFAULTS, ...script };
  }

  // Replaces the answer of one operation from now on.
  set(operation: string, answer: FrameworkAnswer | Sequence): void {
    this.script[operation] = answer;
    this.calls.delete(operation);
  }

  async answer(operation: string, args: Record<string, unknown>): Promise<Outcome> {
    if (!granted.has(operation)) return { err: `${operation} not allowed on window main` };
    if (operation === 'plugin:event|listen') {
      const event = args.event;
      const handler = args.handler;
      if (typeof event !== 'string' || typeof handler !== 'number')
        return { err: 'plugin:event|listen needs an event name and a handler id' };
      this.listeners.set(event, [...(this.listeners.get(event) ?? []), handler]);
      return { ok: handler };
    }
    if (operation === 'plugin:event|unlisten') {
      const event = String(args.event);
      this.listeners.set(
        event,
        (this.listeners.get(event) ?? []).filter((id) => id !== args.eventId),
      );
      return { ok: null };
    }
    let entry = this.script[operation];
    if (entry === undefined) return { err: `${operation} has no scripted answer in this test` };
    if (typeof entry === 'object' && entry !== null && SEQUENCE in entry) {
      const index = this.calls.get(operation) ?? 0;
      this.calls.set(operation, index + 1);
      const answers = entry[SEQUENCE];
      entry = answers[Math.min(index, answers.length - 1)] ?? null;
    }
    try {
      const value: unknown = typeof entry === 'function' ? await entry(args) : entry;
      if (typeof value === 'object' && value !== null && FAIL in value) return { err: (value as Failure)[FAIL] };
      return { ok: value ?? null };
    } catch (error) {
      return { err: error instanceof Error ? error.message : String(error) };
    }
  }
}
