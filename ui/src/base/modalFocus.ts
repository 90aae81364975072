// Keyboard focus of the page's modal dialogs: a dialog takes the focus when it opens, Tab and
// Shift+Tab go round inside it, and the focus goes back to where it was when the dialog closes.
// Every modal uses this one piece, whether it is a native dialog or a drawn one.
import { nextTick, onBeforeUnmount, watch, type Ref } from 'vue';

const FOCUSABLE = 'a[href], button, input:not([type="hidden"]), select, textarea, summary, [tabindex]';

// The elements Tab reaches inside `root`, in document order: enabled, rendered, not taken out of
// the tab order, not inside a closed fold-out; a group of radio buttons is one stop.
export function tabbableWithin(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((element) => {
    if (element.tabIndex < 0 || element.matches(':disabled')) return false;
    const fold = element.closest('details:not([open])');
    if (fold && !(element.tagName === 'SUMMARY' && element.parentElement === fold)) return false;
    if (element instanceof HTMLInputElement && element.type === 'radio' && element.name) {
      const group = [...root.querySelectorAll<HTMLInputElement>('input[type="radio"]')].filter(
        (other) => other.name === element.name && !other.matches(':disabled'),
      );
      if ((group.find((other) => other.checked) ?? group[0]) !== element) return false;
    }
    return element.getClientRects().length > 0;
  });
}

// Where Tab (or Shift+Tab, `backwards`) moves from `active` inside a dialog whose tab stops are
// `stops`: null lets the browser move on by itself; the dialog itself when it has no stop.
export function nextStop(stops: HTMLElement[], active: Element | null, backwards: boolean, root: HTMLElement): HTMLElement | null {
  if (stops.length === 0) return root;
  const first = stops[0]!;
  const last = stops[stops.length - 1]!;
  const index = active ? stops.indexOf(active as HTMLElement) : -1;
  if (index === -1) return backwards ? last : first;
  if (backwards && index === 0) return last;
  if (!backwards && index === stops.length - 1) return first;
  return null;
}

// The dialogs open now, the newest last.
const openDialogs: HTMLElement[] = [];

// The last element outside every dialog that had the focus: the control that opens a dialog
// often loses the focus before the dialog shows (it is disabled while a preview runs).
let lastFocused: HTMLElement | null = null;
let following = false;

function followFocus(): void {
  if (following || typeof document === 'undefined') return;
  following = true;
  document.addEventListener(
    'focusin',
    (event) => {
      const target = event.target;
      if (target instanceof HTMLElement && !openDialogs.some((dialog) => dialog.contains(target))) lastFocused = target;
    },
    true,
  );
}

// A native modal dialog puts everything outside it out of reach, a drawn one that opened later
// included; the keyboard then belongs to the newest dialog that can still be reached.
function keyboardOwner(): HTMLElement | null {
  let modal = false;
  try {
    modal = document.querySelector('dialog:modal') !== null;
  } catch {
    modal = false;
  }
  for (let at = openDialogs.length - 1; at >= 0; at -= 1) {
    const dialog = openDialogs[at]!;
    if (!modal || (dialog.tagName === 'DIALOG' && (dialog as HTMLDialogElement).open)) return dialog;
  }
  return null;
}

function canTakeFocus(element: HTMLElement | null): element is HTMLElement {
  return !!element && element.isConnected && !element.matches(':disabled') && element.getClientRects().length > 0;
}

function focusInside(root: HTMLElement, preferred: HTMLElement | null): void {
  const target = canTakeFocus(preferred) ? preferred : (tabbableWithin(root)[0] ?? null);
  if (target) {
    target.focus({ preventScroll: true });
    if (document.activeElement === target) return;
  }
  // Nothing inside can take it (everything disabled while the dialog works): the dialog holds it.
  if (!root.hasAttribute('tabindex')) root.setAttribute('tabindex', '-1');
  root.focus({ preventScroll: true });
}

export interface ModalFocusOptions {
  // What has the focus when the dialog opens; the first tab stop when absent or disabled.
  initial?: Ref<HTMLElement | null>;
  // True while the dialog's work runs: Escape, however often pressed, closes nothing, and the
  // dialog stays modal so the page behind stays out of reach until the work ends.
  holdOpen?: () => boolean;
}

// Keeps the keyboard inside `root` while `open()` is true; call it from a dialog's setup. A
// native dialog element is also shown as a modal and closed here.
export function useModalFocus(root: Ref<HTMLElement | null>, open: () => boolean, options: ModalFocusOptions = {}): void {
  followFocus();
  let active: HTMLElement | null = null;
  let returnTo: HTMLElement | null = null;

  function onKeydown(event: KeyboardEvent): void {
    if (event.defaultPrevented || !active || keyboardOwner() !== active) return;
    // The browser lets a page refuse a dialog's cancel only once per user activation; a refused
    // key press sends no close request at all.
    if (event.key === 'Escape' && options.holdOpen?.()) {
      event.preventDefault();
      return;
    }
    if (event.key !== 'Tab') return;
    const target = nextStop(tabbableWithin(active), document.activeElement, event.shiftKey, active);
    if (!target) return;
    event.preventDefault();
    focusInside(active, target);
  }

  // Whatever else closed a native dialog whose work runs (another way of asking to close it) is
  // undone at once.
  function onClose(event: Event): void {
    const element = event.currentTarget;
    if (element !== active || !(element instanceof HTMLDialogElement) || element.open || !options.holdOpen?.()) return;
    element.showModal();
    focusInside(element, null);
  }

  // A click or a script that puts the focus behind the dialog brings it back in.
  function onFocusIn(event: FocusEvent): void {
    if (!active || keyboardOwner() !== active) return;
    const target = event.target as Node | null;
    if (target && active.contains(target)) return;
    focusInside(active, null);
  }

  function activate(element: HTMLElement): void {
    if (active === element) return;
    if (active) release();
    active = element;
    const focused = document.activeElement;
    returnTo = focused instanceof HTMLElement && focused !== document.body && !element.contains(focused) ? focused : null;
    // A dialog that replaces one still waiting to give the focus back takes over that place.
    returnTo ??= takeAwaitedReturn();
    // What opened it may have lost the focus on the way (disabled while the work runs).
    if (!returnTo && lastFocused?.isConnected && !element.contains(lastFocused)) returnTo = lastFocused;
    if (element instanceof HTMLDialogElement && !element.open) element.showModal();
    element.addEventListener('close', onClose);
    openDialogs.push(element);
    document.addEventListener('keydown', onKeydown, true);
    document.addEventListener('focusin', onFocusIn, true);
    if (keyboardOwner() === element) focusInside(element, options.initial?.value ?? null);
  }

  // Forgets the dialog and gives the focus back to where it was before it opened.
  function release(): void {
    const element = active;
    const back = returnTo;
    active = null;
    returnTo = null;
    if (!element) return;
    const at = openDialogs.indexOf(element);
    if (at !== -1) openDialogs.splice(at, 1);
    document.removeEventListener('keydown', onKeydown, true);
    document.removeEventListener('focusin', onFocusIn, true);
    element.removeEventListener('close', onClose);
    const hadFocus = element.contains(document.activeElement);
    if (element instanceof HTMLDialogElement && element.open) element.close();
    if (!giveFocusBack(element, back, hadFocus) && back) awaitReturn(back);
  }

  watch(
    [root, open],
    ([element, isOpen]) => {
      if (element && isOpen) activate(element);
      else release();
    },
    { immediate: true, flush: 'post' },
  );
  onBeforeUnmount(release);
}

// True when the focus is where it belongs after `element` closed.
function giveFocusBack(element: HTMLElement, back: HTMLElement | null, hadFocus: boolean): boolean {
  const focused = document.activeElement;
  const elsewhere = !!focused && focused !== document.body && !element.contains(focused);
  const owner = keyboardOwner();
  if (owner) {
    // Another dialog is still open: the focus stays in it.
    if (!owner.contains(focused)) focusInside(owner, back && owner.contains(back) ? back : null);
    return true;
  }
  // Closed while the user was elsewhere: leave the focus there.
  if (elsewhere && (!hadFocus || element.isConnected)) return true;
  if (!canTakeFocus(back)) return false;
  back.focus({ preventScroll: true });
  return document.activeElement === back;
}

// The control that opened a closed dialog is often disabled while the work it started ends (the
// folder change refreshes the library): the focus goes to it once it can take it, unless the
// user has put the focus somewhere meanwhile.
let awaited: { back: HTMLElement; stop: () => void } | null = null;

function takeAwaitedReturn(): HTMLElement | null {
  const back = awaited?.back ?? null;
  awaited?.stop();
  return back;
}

function awaitReturn(back: HTMLElement): void {
  awaited?.stop();
  if (!back.isConnected || typeof MutationObserver === 'undefined') return;
  const observer = new MutationObserver(() => {
    const focused = document.activeElement;
    if ((focused && focused !== document.body) || keyboardOwner()) return stop();
    if (!canTakeFocus(back)) return;
    back.focus({ preventScroll: true });
    stop();
  });
  const onFocus = () => stop();
  const timer = setTimeout(() => stop(), 120_000);
  function stop(): void {
    observer.disconnect();
    clearTimeout(timer);
    document.removeEventListener('focusin', onFocus, true);
    if (awaited?.back === back) awaited = null;
  }
  observer.observe(back, { attributes: true, attributeFilter: ['disabled'] });
  document.addEventListener('focusin', onFocus, true);
  awaited = { back, stop };
}
