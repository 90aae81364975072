// The page's folders and their layers (README.md beside this file draws them). A module may
// import from its own folder and from folders on lower layers only; an upward need goes through
// the shell's wiring instead. Unit tables are exempt: they assemble the whole root state.
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative, resolve, dirname, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';
import { describe, expect, it } from 'vitest';

const layers: Record<string, number> = {
  base: 0,
  styles: 0,
  catalog: 1,
  terms: 1,
  updates: 1,
  library: 2,
  install: 3,
  discover: 4,
  sharing: 5,
  settings: 5,
  myPlugins: 6,
  folders: 7,
  shell: 8,
  // main.ts and the build's declarations, above everything.
  '.': 9,
};

// Every module names the root state's type; the type is gathered at the top, and naming it
// runs no code of the shell.
const rootStateModule = 'shell/appState';

export interface PageImport {
  from: string; // a file under ui/src, as "folder/name.ts"
  to: string; // the module it names, as "folder/name" (no extension for scripts)
  typeOnly: boolean;
}

function folderOf(file: string): string {
  const at = file.indexOf('/');
  return at < 0 ? '.' : file.slice(0, at);
}

function withoutScriptExtension(file: string): string {
  return file.replace(/\.ts$/, '');
}

// What breaks the layers: an unplaced folder, an import that points up or sideways, and every
// circle between folders.
export function houseViolations(imports: readonly PageImport[], layerOf: Record<string, number>): string[] {
  const found: string[] = [];
  const edges = new Map<string, Set<string>>();
  for (const folder of new Set(imports.flatMap((i) => [folderOf(i.from), folderOf(i.to)]))) {
    if (layerOf[folder] === undefined) found.push(`${folder}/ has no layer`);
  }
  for (const i of imports) {
    const from = folderOf(i.from);
    const to = folderOf(i.to);
    if (from === to) continue;
    if (i.typeOnly && withoutScriptExtension(i.to) === rootStateModule) continue;
    if (!edges.has(from)) edges.set(from, new Set());
    edges.get(from)?.add(to);
    const fromLayer = layerOf[from];
    const toLayer = layerOf[to];
    if (fromLayer !== undefined && toLayer !== undefined && toLayer >= fromLayer) {
      found.push(`${i.from} imports ${i.to}: ${to}/ is not below ${from}/`);
    }
  }
  for (const circle of circlesOf(edges)) found.push(`circle: ${circle.join(' -> ')}`);
  return found;
}

function circlesOf(edges: Map<string, Set<string>>): string[][] {
  const circles: string[][] = [];
  const done = new Set<string>();
  const path: string[] = [];
  const visit = (folder: string): void => {
    const at = path.indexOf(folder);
    if (at >= 0) {
      circles.push([...path.slice(at), folder]);
      return;
    }
    if (done.has(folder)) return;
    path.push(folder);
    for (const next of [...(edges.get(folder) ?? [])].sort()) visit(next);
    path.pop();
    done.add(folder);
  };
  for (const folder of [...edges.keys()].sort()) visit(folder);
  return circles;
}

const srcDir = dirname(fileURLToPath(import.meta.url));

function pageFiles(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return pageFiles(path);
    return /\.(ts|vue)$/.test(entry.name) && !entry.name.endsWith('.test.ts') ? [path] : [];
  });
}

function scriptOf(path: string): string {
  const text = readFileSync(path, 'utf8');
  if (!path.endsWith('.vue')) return text;
  return [...text.matchAll(/<script\b[^>]*>([\s\S]*?)<\/script>/g)].map((m) => m[1]).join('\n');
}

function isTypeOnly(node: ts.ImportDeclaration | ts.ExportDeclaration): boolean {
  if (ts.isExportDeclaration(node)) {
    if (node.isTypeOnly) return true;
    const clause = node.exportClause;
    return clause !== undefined && ts.isNamedExports(clause) && clause.elements.every((e) => e.isTypeOnly);
  }
  const clause = node.importClause;
  if (!clause) return false;
  if (clause.isTypeOnly) return true;
  if (clause.name) return false;
  const bindings = clause.namedBindings;
  return bindings !== undefined && ts.isNamedImports(bindings) && bindings.elements.every((e) => e.isTypeOnly);
}

function importsOf(path: string): PageImport[] {
  const source = ts.createSourceFile(path, scriptOf(path), ts.ScriptTarget.ES2022, true);
  const from = relative(srcDir, path).split(sep).join('/');
  const found: PageImport[] = [];
  const add = (specifier: string, typeOnly: boolean): void => {
    if (!specifier.startsWith('.')) return;
    const to = relative(srcDir, resolve(dirname(path), specifier)).split(sep).join('/');
    found.push({ from, to, typeOnly });
  };
  const visit = (node: ts.Node): void => {
    if ((ts.isImportDeclaration(node) || ts.isExportDeclaration(node)) && node.moduleSpecifier && ts.isStringLiteral(node.moduleSpecifier)) {
      add(node.moduleSpecifier.text, isTypeOnly(node));
    } else if (ts.isCallExpression(node) && node.expression.kind === ts.SyntaxKind.ImportKeyword) {
      const [specifier] = node.arguments;
      if (specifier && ts.isStringLiteral(specifier)) add(specifier.text, false);
    } else if (ts.isImportTypeNode(node) && ts.isLiteralTypeNode(node.argument) && ts.isStringLiteral(node.argument.literal)) {
      add(node.argument.literal.text, true);
    }
    ts.forEachChild(node, visit);
  };
  visit(source);
  return found;
}

describe('the layers of the page', () => {
  it('holds in ui/src: every import between folders points down, and no folder is unplaced', () => {
    const imports = pageFiles(srcDir).flatMap(importsOf);
    expect(imports.length).toBeGreaterThan(100);
    expect(houseViolations(imports, layers)).toEqual([]);
  });

  const low = { base: 0, catalog: 1, terms: 1, library: 2, install: 3, shell: 4, '.': 5 };
  const value = (from: string, to: string): PageImport => ({ from, to, typeOnly: false });
  const type = (from: string, to: string): PageImport => ({ from, to, typeOnly: true });
  it.each([
    { case: 'a downward import', imports: [value('install/a.ts', 'library/b')], found: [] },
    { case: 'an import within a folder', imports: [value('library/a.ts', 'library/b')], found: [] },
    { case: 'the entry importing the shell', imports: [value('main.ts', 'shell/App.vue')], found: [] },
    { case: 'the root state named as a type', imports: [type('base/a.ts', 'shell/appState')], found: [] },
    {
      case: 'the root state imported for its code',
      imports: [value('base/a.ts', 'shell/appState')],
      found: ['base/a.ts imports shell/appState: shell/ is not below base/'],
    },
    {
      case: 'an upward type of another module',
      imports: [type('library/a.ts', 'install/b')],
      found: ['library/a.ts imports install/b: install/ is not below library/'],
    },
    {
      case: 'an upward call that closes a circle',
      imports: [value('install/a.ts', 'library/b'), value('library/b.ts', 'install/a')],
      found: ['library/b.ts imports install/a: install/ is not below library/', 'circle: install -> library -> install'],
    },
    {
      case: 'a folder beside another on one layer',
      imports: [value('terms/a.ts', 'catalog/b')],
      found: ['terms/a.ts imports catalog/b: catalog/ is not below terms/'],
    },
    { case: 'a folder with no layer', imports: [value('install/a.ts', 'install2/b')], found: ['install2/ has no layer'] },
    {
      case: 'a circle through three folders',
      imports: [value('shell/a.ts', 'install/b'), value('install/b.ts', 'library/c'), value('library/c.ts', 'shell/a')],
      found: ['library/c.ts imports shell/a: shell/ is not below library/', 'circle: install -> library -> shell -> install'],
    },
  ])('finds $case', ({ imports, found }) => {
    expect(houseViolations(imports, low)).toEqual(found);
  });
});
