// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  catalogCacheKey,
  readStored,
  removeStored,
  securityBlockedPackageKey,
  storageKeys,
  storedKeysWithPrefix,
  writeStored,
} from './storageKeys';

describe('storage keys', () => {
  it('are distinct and follow the page family', () => {
    const keys = Object.values(storageKeys);
    expect(new Set(keys).size).toBe(keys.length);
    for (const key of keys) expect(key).toMatch(/^kestrelbloom\.[a-z-]+\.v1(:pages)?$/);
  });

  it.each([
    [securityBlockedPackageKey('tal-noizemaker@abc'), 'kestrelbloom.security-blocked-packages.v1tal-noizemaker@abc'],
    [
      catalogCacheKey('https://kestrelbloom.app/api/manager/catalog?limit=24'),
      'kestrelbloom.catalog.v1:https://kestrelbloom.app/api/manager/catalog?limit=24',
    ],
  ])('%s', (key, expected) => {
    expect(key).toBe(expected);
  });
});

describe('stored values', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    localStorage.clear();
  });

  it('reads, writes, lists by prefix and removes', () => {
    expect(writeStored(catalogCacheKey('a'), '1')).toBe(true);
    writeStored(catalogCacheKey('b'), '2');
    writeStored(storageKeys.installQueue, '[]');
    expect(readStored(catalogCacheKey('a'))).toBe('1');
    expect(storedKeysWithPrefix('kestrelbloom.catalog.v1:').sort()).toEqual([catalogCacheKey('a'), catalogCacheKey('b')]);
    removeStored(catalogCacheKey('a'));
    expect(readStored(catalogCacheKey('a'))).toBeNull();
  });

  it('carries on when storage refuses', () => {
    const refuse = () => {
      throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
    };
    vi.stubGlobal('localStorage', { getItem: refuse, setItem: refuse, removeItem: refuse, key: refuse, length: 1 });
    expect(writeStored(storageKeys.installQueue, '[]')).toBe(false);
    expect(readStored(storageKeys.installQueue)).toBeNull();
    expect(() => removeStored(storageKeys.installQueue)).not.toThrow();
    expect(storedKeysWithPrefix('kestrelbloom.')).toEqual([]);
  });
});
