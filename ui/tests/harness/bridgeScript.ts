// The init script that gives the page the window's bridge. It runs the window's own bridge and
// link scripts, taken from the host's sources, over a message channel whose postMessage goes
// through a Playwright binding to the harness instead of WebKit's message handler.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { repoDir } from './paths';

export const BINDING = '__kestrelbloomHarness';

function embeddedScript(file: string, name: string): string {
  const source = readFileSync(resolve(repoDir, file), 'utf8');
  const match = new RegExp(`${name}\\s*=\\s*R"js\\(([\\s\\S]*?)\\)js"`).exec(source);
  if (!match?.[1]) throw new Error(`${name} was not found in ${file}`);
  return match[1];
}

export function bridgeInitScript(): string {
  const bridge = embeddedScript('src/framework/window_gtk.cpp', 'kBridgeScript');
  const opener = embeddedScript('src/framework/plugin_opener.cpp', 'kOpenerLinkScript');
  return `(() => {
  const channel = { postMessage: (text) => window[${JSON.stringify(BINDING)}](text) };
  Object.defineProperty(window, "webkit", { value: { messageHandlers: { kestrelbloom: channel } }, configurable: true });
})();
${bridge}
delete window.webkit;
${opener}
`;
}
