// @vitest-environment happy-dom
import { mount } from '@vue/test-utils';
import { afterEach, describe, expect, it } from 'vitest';
import type { CatalogListing } from '../catalog/catalogClient';
import DiscoverCard from './DiscoverCard.vue';

const listing = {
  id: 'amber-delay',
  slug: 'amber-delay',
  name: 'Amber Delay',
  developer: 'Tape Works',
  formats: ['VST3'],
  categories: ['delay'],
  image: { url: 'https://pictures.example.test/amber-delay.png', alt: 'Amber Delay' },
} as unknown as CatalogListing;

// What the picture's own element knew when it was given its address: a web view decides then
// whether to fetch it at once or once it comes near the window.
const seen: { src: string; loading: string | null; decoding: string | null }[] = [];
const property = Object.getOwnPropertyDescriptor(HTMLImageElement.prototype, 'src')!;
Object.defineProperty(HTMLImageElement.prototype, 'src', {
  ...property,
  set(this: HTMLImageElement, value: string) {
    seen.push({ src: String(value), loading: this.getAttribute('loading'), decoding: this.getAttribute('decoding') });
    property.set!.call(this, value);
  },
});

afterEach(() => {
  seen.length = 0;
});

describe('a Discover card', () => {
  it('is lazy and decodes apart before its picture is asked for', () => {
    const card = { listing, reason: '', chip: null, placement: null, installLabel: 'Install plugin', isAnchor: false };
    const view = mount(DiscoverCard, {
      props: { card, selected: false, expanded: false, installed: false, queueLabel: null, disabled: false },
    });
    expect(seen.filter((entry) => entry.src === listing.image!.url)).toEqual([
      { src: listing.image!.url, loading: 'lazy', decoding: 'async' },
    ]);
    view.unmount();
  });
});
