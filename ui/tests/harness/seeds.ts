// Seeds for a private home made through the host's own commands, so the records are exactly
// what the program writes.
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import type { SeedHome } from './index';

export interface SeededLibrary {
  pluginsFolder: string; // the connected VST3 folder
  transactionId: string; // the recorded install
  profiles: unknown[];
  inventory: unknown[];
}

// A VST3 plug-in installed through plan and execute (one install record), its folder connected
// as the preferred VST3 folder, and the folder scanned into the inventory.
export async function seedInstalledPlugin(
  h: SeedHome,
  {
    pluginId = 'vintage-delay',
    pluginName = 'Vintage Delay',
    pluginsFolder = join(h.root, 'Plugins', 'VST3'),
  }: { pluginId?: string; pluginName?: string; pluginsFolder?: string } = {},
): Promise<SeededLibrary> {
  mkdirSync(pluginsFolder, { recursive: true });
  const extracted = join(h.appData, 'staging', 'extracted', pluginId);
  const relativeFiles = [`${pluginName}.vst3/Contents/x86_64-win/${pluginName}.vst3`, `${pluginName}.vst3/Contents/Resources/moduleinfo.json`];
  for (const file of relativeFiles) {
    mkdirSync(dirname(join(extracted, file)), { recursive: true });
    writeFileSync(join(extracted, file), `${pluginName}: ${file}\n`);
  }
  const plan = await h.host('plan_install_transaction', {
    extractionRoot: extracted,
    destinationRoot: pluginsFolder,
    relativeFiles,
  });
  const execution = await h.host<{ transaction_id: string }>('execute_install_transaction', {
    plan,
    conflictPolicy: 'skip',
    confirmed: true,
    pluginId,
    pluginName,
  });
  const profiles = [
    { id: 'vst3', name: 'VST3', format: 'Vst3', path: pluginsFolder, enabled: true, preferred_install: true },
  ];
  await h.host('save_destination_profiles', { profiles });
  const inventory = await h.host<unknown[]>('scan_folder', { path: pluginsFolder });
  await h.host('persist_inventory', { entries: inventory });
  return { pluginsFolder, transactionId: execution.transaction_id, profiles, inventory };
}
