// Markup is built only through the `html` tag: every value put into a template is escaped, in element content and
// in attribute values alike, unless it is itself markup made by `html` (nested templates) or by `trustedMarkup`,
// the one escape hatch, which only the page's own icons use. The tag takes only a template literal's own strings.

const ESCAPES = [
  ['&', '&amp;'],
  ['<', '&lt;'],
  ['>', '&gt;'],
  ['"', '&quot;'],
  ["'", '&#039;'],
];

// The five characters, replaced in this order; nothing else changes.
export function escapeHtml(text) {
  let out = String(text);
  for (const [from, to] of ESCAPES) out = out.replaceAll(from, to);
  return out;
}

class Markup {
  constructor(text) {
    this.text = text;
  }
  toString() {
    return this.text;
  }
}

function fragment(value) {
  if (value instanceof Markup) return value.text;
  if (Array.isArray(value)) return value.map(fragment).join('');
  if (value === null || value === undefined || value === false) return '';
  return escapeHtml(value);
}

// The strings of a tagged template: a frozen array whose `raw` is a frozen array too. An array that a caller builds
// (from outside text, say) is neither, and would go into the markup unescaped: the tag refuses it.
function isTemplateStrings(strings) {
  return Array.isArray(strings) && Object.isFrozen(strings) && Array.isArray(strings.raw) && Object.isFrozen(strings.raw);
}

export function html(strings, ...values) {
  if (!isTemplateStrings(strings)) throw new TypeError('html is a template tag: its strings must be a template literal\'s');
  let out = strings[0];
  for (let i = 0; i < values.length; i += 1) out += fragment(values[i]) + strings[i + 1];
  return new Markup(out);
}

// Markup taken as it is. Only for the page's own fixed drawings (icons): never for a value from outside.
export function trustedMarkup(text) {
  return new Markup(String(text));
}
