// @vitest-environment happy-dom
import { mount } from '@vue/test-utils';
import { beforeEach, describe, expect, it } from 'vitest';
import { reactive } from 'vue';
import { createAppState } from '../shell/appState';
import { storageKeys } from '../base/storageKeys';
import SettingsView from './SettingsView.vue';

beforeEach(() => localStorage.clear());

describe('the format priority in Settings', () => {
  it('moves a format with its Up and Down buttons and stores each new order', async () => {
    const app = reactive(createAppState());
    const view = mount(SettingsView, { props: { app } });
    const names = () => view.findAll('.format-priority-row .format-name').map((name) => name.text());
    expect(names()).toEqual(['VST3', 'CLAP', 'VST2']);
    expect(view.get('[aria-label="Prefer VST3 more"]').attributes('disabled')).toBeDefined();
    expect(view.get('[aria-label="Prefer VST2 less"]').attributes('disabled')).toBeDefined();

    await view.get('[aria-label="Prefer VST2 more"]').trigger('click');
    expect(names()).toEqual(['VST3', 'VST2', 'CLAP']);
    expect(localStorage.getItem(storageKeys.formatPriority)).toBe('["VST3","VST2","CLAP"]');

    await view.get('[aria-label="Prefer VST3 less"]').trigger('click');
    expect(names()).toEqual(['VST2', 'VST3', 'CLAP']);
    expect(localStorage.getItem(storageKeys.formatPriority)).toBe('["VST2","VST3","CLAP"]');
  });
});
