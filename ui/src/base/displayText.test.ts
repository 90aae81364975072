import { describe, expect, it } from 'vitest';
import { balancedDirection, nameInText, pluginDisplayName, shortenedText } from './displayText';

const RLO = '\u202E';
const PDF = '\u202C';
const FSI = '\u2068';
const PDI = '\u2069';

describe('pluginDisplayName', () => {
  it.each([
    ['a plain name', 'Glass Reverb', 'glass-reverb', 'Glass Reverb'],
    ['a name with blanks around it', '  Glass  ', 'glass-reverb', '  Glass  '],
    ['an empty name', '', 'glass-reverb', 'Unnamed plugin (glass-reverb)'],
    ['blanks only', ' \t\u3000 ', 'glass-reverb', 'Unnamed plugin (glass-reverb)'],
    ['zero-width characters only', '\u200B\u200C\u200D\u2060\uFEFF', 'glass-reverb', 'Unnamed plugin (glass-reverb)'],
    ['direction controls only', `${RLO}\u200F\u2066`, 'glass-reverb', 'Unnamed plugin (glass-reverb)'],
    ['fillers and a blank Braille cell', '\u3164\u115F\uFFA0\u2800\u00AD', 'glass-reverb', 'Unnamed plugin (glass-reverb)'],
    ['a variation selector only', '\uFE0F\u{E0041}', 'glass-reverb', 'Unnamed plugin (glass-reverb)'],
    ['a zero-width run around one letter', '\u200BA\u200B', 'glass-reverb', '\u200BA\u200B'],
    ['a number for a name', 42, 'glass-reverb', 'Unnamed plugin (glass-reverb)'],
    ['no name at all', undefined, 'glass-reverb', 'Unnamed plugin (glass-reverb)'],
    ['an id that is not a catalog id', '', `evil${RLO}id`, 'Unnamed plugin'],
    ['no id', null, undefined, 'Unnamed plugin'],
  ])('%s', (_case, name, id, shown) => {
    expect(pluginDisplayName(name, id)).toBe(shown);
  });
});

describe('balancedDirection', () => {
  it.each([
    ['plain text', 'Reverb', 'Reverb'],
    ['an override left open', `Reverb ${RLO}lla`, `Reverb ${RLO}lla${PDF}`],
    ['a closed override', `a${RLO}b${PDF}c`, `a${RLO}b${PDF}c`],
    ['a closer without opener', `a${PDF}b${PDI}c`, 'abc'],
    ['an isolate closer that would end an isolate begun outside', `x${PDI}${RLO}y`, `x${RLO}y${PDF}`],
    ['an isolate left open around an open override', `\u2067a${RLO}b`, `\u2067a${RLO}b${PDF}${PDI}`],
    ['an isolate closer that also ends the override inside it', `\u2067a${RLO}b${PDI}c`, `\u2067a${RLO}b${PDI}c`],
    ['an embedding closer that does not match the innermost isolate', `${RLO}\u2066${PDF}x`, `${RLO}\u2066x${PDI}${PDF}`],
  ])('%s', (_case, text, balanced) => {
    expect(balancedDirection(text)).toBe(balanced);
  });
});

describe('nameInText', () => {
  it.each([
    ['a plain name stays as it is', 'Glass Reverb', 'Glass Reverb'],
    ['an open override is closed inside an isolate', `Reverb ${RLO}`, `${FSI}Reverb ${RLO}${PDF}${PDI}`],
    ['a right-to-left name is isolated', 'הד', `${FSI}הד${PDI}`],
    ['an Arabic name is isolated', 'صدى', `${FSI}صدى${PDI}`],
    ['a stray isolate closer cannot end the isolate early', `a${PDI}${RLO}b`, `${FSI}a${RLO}b${PDF}${PDI}`],
    ['an invisible name becomes its stand-in', '\u200B\u200B', 'Unnamed plugin (glass-reverb)'],
  ])('%s', (_case, name, inText) => {
    expect(nameInText(name, 'glass-reverb')).toBe(inText);
  });
});

describe('shortenedText', () => {
  it.each([
    ['short text', 'Reverb', 10, 'Reverb'],
    ['text of the limit', 'abcde', 5, 'abcde'],
    ['longer text', 'abcdefgh', 5, 'abcd…'],
    ['astral characters stay whole', '🎹🎹🎹🎹', 3, '🎹🎹…'],
  ])('%s', (_case, text, limit, shortened) => {
    expect(shortenedText(text, limit)).toBe(shortened);
  });
});
