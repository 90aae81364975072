// Plug-in taxonomy and reason texts: pure functions, no page state. Minimal so far.

export interface PluginTaxonomy {
  families: string[];
  attributes: string[];
  capabilities: string[];
}
