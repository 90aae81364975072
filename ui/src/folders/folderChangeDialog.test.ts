// @vitest-environment happy-dom
import { mount } from '@vue/test-utils';
import { describe, expect, it } from 'vitest';
import FolderChangeDialog from './FolderChangeDialog.vue';
import type { FolderChangePlan } from './folderChange';

function plan(change: Partial<FolderChangePlan> = {}): FolderChangePlan {
  return {
    plan_id: 'a'.repeat(32),
    profile_id: 'vst3',
    source_path: 'C:\\Plugins\\VST3',
    destination_path: 'D:\\Audio\\VST3',
    format: 'Vst3',
    plugins: [{ plugin_id: 'vintage-delay', name: 'Vintage Delay', file_count: 2 }],
    needs_backup_plugins: [],
    file_count: 2,
    total_bytes: 100,
    retained_file_count: 0,
    can_move: true,
    blockers: [],
    warnings: [],
    ...change,
  };
}

function open(props: { plan: FolderChangePlan; busy?: boolean }) {
  return mount(FolderChangeDialog, { props: { busy: false, error: '', busyLabel: '', ...props }, attachTo: document.body });
}

describe('the folder-change dialog', () => {
  it('confirms only with the box checked, and keeps the box when the mode changes', async () => {
    const dialog = open({ plan: plan() });
    const primary = () => dialog.get('button[type="submit"]');
    expect(primary().text()).toBe('Move plugins and change folder');
    await dialog.get('form').trigger('submit');
    expect(dialog.emitted('confirm')).toBeUndefined();

    await dialog.get('input[type="checkbox"]').setValue(true);
    await dialog.get('input[value="future-only"]').setValue(true);
    expect(primary().text()).toBe('Change folder only');
    expect((dialog.get('input[type="checkbox"]').element as HTMLInputElement).checked).toBe(true);
    await dialog.get('form').trigger('submit');
    expect(dialog.emitted('confirm')).toEqual([['future-only']]);
  });

  it('a plan that cannot move starts for future installs with the move option disabled', () => {
    const dialog = open({ plan: plan({ can_move: false, blockers: ['Blocked.'] }) });
    expect((dialog.get('input[value="move-managed"]').element as HTMLInputElement).disabled).toBe(true);
    expect((dialog.get('input[value="future-only"]').element as HTMLInputElement).checked).toBe(true);
    expect(dialog.get('button[type="submit"]').attributes('disabled')).toBeDefined();
  });

  it('Escape is a cancel, except while the change runs', async () => {
    const idle = open({ plan: plan() });
    await idle.get('dialog').trigger('cancel');
    expect(idle.emitted('cancel')).toHaveLength(1);

    const busy = open({ plan: plan() });
    await busy.get('input[type="checkbox"]').setValue(true);
    await busy.setProps({ busy: true, busyLabel: 'Moving…' });
    expect(busy.get('button[type="submit"]').text()).toBe('Moving…');
    await busy.get('dialog').trigger('cancel');
    expect(busy.emitted('cancel')).toBeUndefined();
    await busy.get('form').trigger('submit');
    expect(busy.emitted('confirm')).toBeUndefined();
  });
});
