// The stand-in's default catalog: a few reviewed listings with their manifests. Tests that need
// other data pass their own (`service.catalog`, `service.manifests`) or script a route.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type Listing = { id: string; slug: string; name: string; [key: string]: Json };

export function listing(
  id: string,
  name: string,
  developer: string,
  category: string,
  formats: string[],
  installSupport: 'automatic' | 'guided' | 'link-only',
): Listing {
  return {
    id,
    slug: id,
    name,
    developer,
    description: `${name} by ${developer}.`,
    formats,
    categories: [category],
    tags: [category.toLowerCase()],
    image: { url: `/images/${id}.png`, alt: name },
    officialSourceUrl: `https://${id}.example.test/`,
    architecture: ['x64'],
    visibility: 'public',
    priceStatus: 'free',
    lastReviewedAt: '2026-11-02T10:00:00.000Z',
    relatedPluginIds: [],
    versions: [
      {
        releaseId: `${id}-1.0.0`,
        packageId: `${id}-1.0.0-win-x64`,
        version: '1.0.0',
        formats,
        architecture: ['x64'],
        installSupport,
        packageKind: 'zip',
        hasDownload: installSupport !== 'link-only',
        preferred: true,
      },
    ],
  };
}

export const defaultCatalog: Listing[] = [
  listing('vintage-delay', 'Vintage Delay', 'Tape Works', 'Delay', ['VST3', 'CLAP'], 'automatic'),
  listing('glass-reverb', 'Glass Reverb', 'Prism Audio', 'Reverb', ['VST3'], 'automatic'),
  listing('mono-synth', 'Mono Synth', 'Oscillator Lab', 'Synth', ['VST2', 'VST3'], 'guided'),
  listing('tube-drive', 'Tube Drive', 'Warm Circuits', 'Distortion', ['VST3'], 'link-only'),
];

// One-click listings named "Plugin 1" … "Plugin n", for long lists.
export function manyListings(n: number): Listing[] {
  const model = defaultCatalog[0]!;
  return Array.from({ length: n }, (_, index) => ({
    ...model,
    id: `plugin-${index + 1}`,
    slug: `plugin-${index + 1}`,
    name: `Plugin ${index + 1}`,
  }));
}

export const CATALOG_REVISION = 'fixture-1';

// The manifest of a listing: its versions with the reviewed download on the package server.
export function manifestFor(entry: Listing): Record<string, unknown> {
  const versions = (entry.versions as Array<Record<string, Json>>).map((version) => {
    const { hasDownload, ...rest } = version;
    const support = version.installSupport;
    const zip = `${String(entry.slug)}-${String(version.version)}.zip`;
    return {
      ...rest,
      ...(hasDownload
        ? {
            sha256: '0'.repeat(64),
            downloadUrl: `https://packages.example.test/${zip}`,
            localBackupAllowed: true,
          }
        : {}),
      packageHealth: {
        status: 'verified',
        automaticInstallAllowed: support === 'automatic',
        message: 'Reviewed package.',
      },
    };
  });
  return {
    pluginId: entry.id,
    slug: entry.slug,
    name: entry.name,
    formats: entry.formats,
    versions,
    officialSourceUrl: entry.officialSourceUrl,
  };
}
