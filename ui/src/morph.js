// Brings a live DOM subtree in line with freshly parsed markup while keeping every node that stays the same, so a
// rebuild touches (and the browser repaints) only what changed: focus, caret, scroll positions, running image loads
// and input method compositions of untouched nodes survive. Children are matched in order by tag and key (the
// `data-key` attribute, or `data-region` for the page's regions); a placeholder element carrying
// `data-region-keep="name"` stands for the live region of that name, and one carrying `data-key-keep="key"` for the
// live sibling element of that key, each left exactly as it is. `afterRegion`, when given, is called with each region
// that was brought in line or put in, once it is.

const keyOf = (node) =>
  node.nodeType === 1 ? node.getAttribute('data-key') ?? node.getAttribute('data-region') ?? null : null;

function sameKind(a, b) {
  return a.nodeType === b.nodeType && a.nodeName === b.nodeName && keyOf(a) === keyOf(b);
}

function syncAttributes(from, to) {
  for (const { name } of [...from.attributes]) {
    if (!to.hasAttribute(name)) from.removeAttribute(name);
  }
  for (const { name, value } of to.attributes) {
    if (from.getAttribute(name) !== value) from.setAttribute(name, value);
  }
  // What the user typed lives in the value property, which the attribute no longer controls once edited.
  if (from.nodeName === 'INPUT') {
    const value = to.getAttribute('value') ?? '';
    if (from.value !== value) from.value = value;
  }
}

const isRegion = (node) => node.nodeType === 1 && node.hasAttribute('data-region');

function morphNode(from, to, hooks) {
  if (from.nodeType !== 1) {
    if (from.nodeValue !== to.nodeValue) from.nodeValue = to.nodeValue;
    return;
  }
  syncAttributes(from, to);
  morphChildren(from, to, hooks);
  if (hooks.afterRegion && isRegion(from)) hooks.afterRegion(from);
}

// What a placeholder stands for: [attribute, value] of the live element it keeps, or null for other nodes.
function keptBy(node) {
  if (node.nodeType !== 1) return null;
  if (node.hasAttribute('data-region-keep')) return ['data-region', node.getAttribute('data-region-keep')];
  if (node.hasAttribute('data-key-keep')) return ['data-key', node.getAttribute('data-key-keep')];
  return null;
}

// A later sibling that `to` can be matched with: the live element a placeholder keeps; the node of the same kind for
// a keyed one; for an element without a key, one of the same tag and classes (so that an element that lost a
// sibling before it, such as a view's context line, is still brought in line in place of being built anew).
function findLater(start, to, kept = null) {
  const plain = kept === null && keyOf(to) === null && to.nodeType === 1;
  for (let node = start; node; node = node.nextSibling) {
    if (kept !== null) {
      if (node.nodeType === 1 && node.getAttribute(kept[0]) === kept[1]) return node;
    } else if (plain) {
      if (sameKind(node, to) && node.getAttribute('class') === to.getAttribute('class')) return node;
    } else if (keyOf(to) !== null && sameKind(node, to)) {
      return node;
    }
  }
  return null;
}

const KEEPERS = '[data-region-keep],[data-key-keep]';

export function morphChildren(from, to, hooks = {}) {
  let current = from.firstChild;
  let next = to.firstChild;
  while (next) {
    const following = next.nextSibling;
    const kept = keptBy(next);
    if (kept) {
      const live = findLater(current, next, kept);
      if (!live) throw new Error(`${kept[0]} ${kept[1]} is not on the page`);
      if (live !== current) from.insertBefore(live, current);
      else current = current.nextSibling;
    } else if (current && sameKind(current, next)) {
      morphNode(current, next, hooks);
      current = current.nextSibling;
    } else {
      const match = current ? findLater(current.nextSibling, next) : null;
      if (match) {
        from.insertBefore(match, current);
        morphNode(match, next, hooks);
      } else {
        // New markup goes in as it is; a placeholder inside it would stand for an element it cannot reach.
        if (next.nodeType === 1 && next.querySelector(KEEPERS)) throw new Error('a kept element is not on the page');
        from.insertBefore(next, current);
        if (hooks.afterRegion && isRegion(next)) hooks.afterRegion(next);
      }
    }
    next = following;
  }
  while (current) {
    const after = current.nextSibling;
    from.removeChild(current);
    current = after;
  }
}
