// Plug-in names come from the web service and from shared setups that anyone can publish. Shown
// alone or inside the page's own sentences, such a name may be empty, draw nothing, be very long,
// or carry right-to-left controls that would turn the text around it. These functions make a
// name safe to show; the name sent to the host stays as it came.

// Characters that draw nothing: blanks, controls, format characters (zero-width and direction
// marks among them) and the fillers that are ignorable by default, and the blank Braille cell.
const drawsNothing = /^[\p{White_Space}\p{Default_Ignorable_Code_Point}\p{Cc}\p{Cf}\u2800]*$/u;

// A name that holds a direction control or a right-to-left letter can reorder its neighbours.
const affectsDirection =
  /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069\u0590-\u08FF\uFB1D-\uFDFF\uFE70-\uFEFE\u{10800}-\u{10FFF}\u{1E800}-\u{1EFFF}]/u;

const catalogIdPattern = /^[a-z0-9][a-z0-9-]{0,159}$/;

const FSI = '\u2068';
const PDI = '\u2069';
const PDF = '\u202C';
const embeddingOpeners = new Set(['\u202A', '\u202B', '\u202D', '\u202E']);
const isolateOpeners = new Set(['\u2066', '\u2067', FSI]);

// The name as the page shows it: a name that is not text, is empty or draws nothing gives way to
// a visible stand-in, which carries the catalog id when that is a plain one.
export function pluginDisplayName(name: unknown, id?: unknown): string {
  const text = typeof name === 'string' ? name : '';
  if (!drawsNothing.test(text)) return text;
  return typeof id === 'string' && catalogIdPattern.test(id) ? `Unnamed plugin (${id})` : 'Unnamed plugin';
}

// Every direction control of the text closed inside it: a closer without its opener is dropped,
// and each opener left open at the end gets its closer. So no embedding, override or isolate
// reaches past the text's end, and none of the text's closers ends one that began before it.
export function balancedDirection(text: string): string {
  const open: ('embedding' | 'isolate')[] = [];
  let out = '';
  for (const char of text) {
    if (embeddingOpeners.has(char)) {
      open.push('embedding');
    } else if (isolateOpeners.has(char)) {
      open.push('isolate');
    } else if (char === PDF) {
      if (open[open.length - 1] !== 'embedding') continue;
      open.pop();
    } else if (char === PDI) {
      const at = open.lastIndexOf('isolate');
      if (at < 0) continue;
      // An isolate's closer also ends the embeddings opened inside it.
      open.length = at;
    }
    out += char;
  }
  for (let at = open.length - 1; at >= 0; at -= 1) out += open[at] === 'isolate' ? PDI : PDF;
  return out;
}

// A name to put inside a sentence: shown as `pluginDisplayName` does, and set apart from the
// sentence when it could change the sentence's direction. A plain name stays exactly as it is.
export function nameInText(name: unknown, id?: unknown): string {
  const shown = pluginDisplayName(name, id);
  return affectsDirection.test(shown) ? FSI + balancedDirection(shown) + PDI : shown;
}

// At most `limit` characters (whole code points), the cut marked with an ellipsis.
export function shortenedText(text: string, limit: number): string {
  const points = Array.from(text);
  if (points.length <= limit) return text;
  return `${points.slice(0, Math.max(0, limit - 1)).join('')}…`;
}
