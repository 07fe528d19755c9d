// Brings a live DOM subtree in line with freshly parsed markup while keeping every node that stays the same, so a
// rebuild touches (and the browser repaints) only what changed: focus, caret, scroll positions, running image loads
// and input method compositions of untouched nodes survive. Children are matched in order by tag and key (the
// `data-key` attribute, or `data-region` for the page's regions); a placeholder element carrying
// `data-region-keep="name"` stands for the live region of that name, left exactly as it is.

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

function morphNode(from, to) {
  if (from.nodeType !== 1) {
    if (from.nodeValue !== to.nodeValue) from.nodeValue = to.nodeValue;
    return;
  }
  syncAttributes(from, to);
  morphChildren(from, to);
}

function findLater(start, to) {
  const region = to.nodeType === 1 ? to.getAttribute('data-region-keep') : null;
  for (let node = start; node; node = node.nextSibling) {
    if (region !== null ? node.nodeType === 1 && node.getAttribute('data-region') === region : keyOf(to) !== null && sameKind(node, to)) {
      return node;
    }
  }
  return null;
}

export function morphChildren(from, to) {
  let current = from.firstChild;
  let next = to.firstChild;
  while (next) {
    const following = next.nextSibling;
    const keep = next.nodeType === 1 && next.hasAttribute('data-region-keep');
    if (keep) {
      const live = findLater(current, next);
      if (!live) throw new Error(`region ${next.getAttribute('data-region-keep')} is not on the page`);
      if (live !== current) from.insertBefore(live, current);
      else current = current.nextSibling;
    } else if (current && sameKind(current, next)) {
      morphNode(current, next);
      current = current.nextSibling;
    } else {
      const match = current ? findLater(current.nextSibling, next) : null;
      if (match) {
        from.insertBefore(match, current);
        morphNode(match, next);
      } else {
        from.insertBefore(next, current);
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
