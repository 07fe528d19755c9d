// Outside text among the page's own words. Names, versions, paths, ids, queries and error texts come from the
// catalog, the native side or the user, and may hold characters that reorder what stands around them on screen (a
// right-to-left override, say). Wherever such a text stands inside one of the page's sentences it is shown in an
// isolating element, `<bdi>`, which takes its direction from the text's own first strong character and ends the
// effect of its controls where the text ends. The text itself, and so the text content of the page, is unchanged.
// Attribute values (tooltips, accessible names) cannot hold elements and are left as they are.
import { html } from './html.js';

export function isolate(text) {
  return html`<bdi>${text}</bdi>`;
}

// The page's words with outside parts set in, written as a tag (phrase`当前版本 v${version}`): the plain text and
// its markup, in which every outside part is isolated.
export function phrase(strings, ...outside) {
  let text = strings[0];
  let markup = html`${strings[0]}`;
  outside.forEach((part, i) => {
    text += String(part) + strings[i + 1];
    markup = html`${markup}${isolate(part)}${strings[i + 1]}`;
  });
  return { text, markup };
}

// The texts that the state keeps, the toast and the page's error, are plain strings. A flow composes such a text
// with `sentence`, which returns the plain text and remembers its markup, and the view shows a kept text through
// `sentenceMarkup`. A text is looked up at every render while it is shown, so the most recently used few are
// enough: the state holds two such texts at a time.
const remembered = new Map();
const REMEMBERED = 16;

function remember(text, markup) {
  remembered.delete(text);
  remembered.set(text, markup);
  if (remembered.size > REMEMBERED) remembered.delete(remembered.keys().next().value);
}

export function sentence(strings, ...outside) {
  const { text, markup } = phrase(strings, ...outside);
  remember(text, markup);
  return text;
}

// The markup of a text that the state keeps: a sentence composed above with its outside parts isolated; any other
// text (an error text as the native side gave it, say) isolated whole.
export function sentenceMarkup(text) {
  const markup = remembered.get(text);
  if (markup === undefined) return isolate(text);
  remember(text, markup);
  return markup;
}
