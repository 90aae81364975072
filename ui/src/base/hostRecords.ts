// JSON shapes of the host's records and command results as the page receives them. Keys are
// the host's own (lower case with underscores); arguments the page sends are camelCase.

export type HostPluginFormat = 'Vst2' | 'Vst3' | 'Clap' | 'Unknown';
export type HostArchitecture = 'X86' | 'X64' | 'Arm64' | 'Unknown';

export interface PluginEntry {
  path: string;
  format: HostPluginFormat;
  architecture: HostArchitecture;
  file_size: number;
  sha256: string;
  display_name: string;
  status: 'recognized' | 'unknown' | 'duplicate';
  catalog_id?: string | null;
  catalog_name?: string | null;
  match_method?: 'fingerprint' | 'name-format' | null;
  installed_version?: string | null;
  release_id?: string | null;
  module_sha256?: string | null;
}

export interface DestinationProfile {
  id: string;
  name: string;
  format: 'Vst2' | 'Vst3' | 'Clap' | 'Custom';
  path: string;
  enabled: boolean;
  preferred_install: boolean;
}

export interface PluginFolderSuggestion {
  format: string;
  path: string;
  title: string;
  description: string;
}

export interface LibraryIssue {
  code: string;
  severity: 'notice' | 'warning';
  title: string;
  detail: string;
  paths: string[];
}

export interface InstallationRecord {
  transaction_id: string;
  plugin_id?: string | null;
  plugin_name?: string | null;
  created_at: number;
  destination_root: string;
  copied: string[];
  skipped: string[];
  backed_up: string[];
  conflict_policy: 'skip' | 'backup';
  status: 'completed' | 'undone';
}

export interface PackageBackupSummary {
  plugin_id: string;
  name: string;
  pins: string[];
}

export interface MaintenanceStatus {
  staging_bytes: number;
  staging_files: number;
  backup_bytes: number;
  backup_transactions: number;
  interrupted_install: boolean;
}

export interface SupportDiagnostics {
  generated_at: number;
  app_version: string;
  inventory_count: number;
  history_count: number;
  completed_installs: number;
  undone_installs: number;
  staging_bytes: number;
  staging_files: number;
  backup_bytes: number;
  backup_transactions: number;
  interrupted_install: boolean;
  privacy: string;
}
