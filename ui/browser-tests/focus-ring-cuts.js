// Where the focus ring of a control is cut: a function of the control, evaluated in the page (by the browser tests
// in chromium and by the window tests in WebKitGTK, which both read this file as text). The ring reaches past the
// control's border box by its outline (offset plus width) and by its outer shadows (the halo); every ancestor that
// clips what overflows it (overflow other than visible, paint containment, content-visibility auto) and the
// viewport must hold that box whole. Returns { name, reach, cuts }: cuts lists each clipping box with the sides
// that the ring crosses, empty when the ring is shown whole.
(control) => {
  const px = (value) => parseFloat(value) || 0;
  const style = getComputedStyle(control);
  let reach = 0;
  if (style.outlineStyle !== 'none') reach = px(style.outlineOffset) + px(style.outlineWidth);
  const shadows = style.boxShadow === 'none' ? [] : style.boxShadow.split(/,(?![^(]*\))/);
  for (const shadow of shadows) {
    if (/\binset\b/.test(shadow)) continue;
    const [x = 0, y = 0, blur = 0, spread = 0] = shadow
      .replace(/[a-z]+\([^)]*\)|#[0-9a-f]+/gi, '')
      .trim()
      .split(/\s+/)
      .map(px);
    reach = Math.max(reach, Math.max(Math.abs(x), Math.abs(y)) + blur + spread);
  }
  const box = control.getBoundingClientRect();
  const ring = { left: box.left - reach, top: box.top - reach, right: box.right + reach, bottom: box.bottom + reach };
  const crossed = (clip) => [
    ...['left', 'top'].filter((side) => ring[side] < clip[side] - 0.5),
    ...['right', 'bottom'].filter((side) => ring[side] > clip[side] + 0.5),
  ];
  const label = (element) =>
    element.tagName.toLowerCase() + (element.id ? `#${element.id}` : '') +
    [...element.classList].map((name) => `.${name}`).join('');
  const cuts = [];
  for (let node = control.parentElement; node; node = node.parentElement) {
    const s = getComputedStyle(node);
    const clips = s.overflowX !== 'visible' || s.overflowY !== 'visible' || /paint|strict|content/.test(s.contain) ||
      s.contentVisibility === 'auto';
    if (!clips) continue;
    const r = node.getBoundingClientRect();
    const sides = crossed({
      left: r.left + px(s.borderLeftWidth),
      top: r.top + px(s.borderTopWidth),
      right: r.right - px(s.borderRightWidth),
      bottom: r.bottom - px(s.borderBottomWidth),
    });
    if (sides.length) cuts.push(`${label(node)}: ${sides.join(' ')}`);
  }
  const viewport = crossed({
    left: 0, top: 0, right: document.documentElement.clientWidth, bottom: document.documentElement.clientHeight,
  });
  if (viewport.length) cuts.push(`viewport: ${viewport.join(' ')}`);
  const named = ['data-action', 'data-nav', 'data-filter', 'data-select', 'data-item-id']
    .filter((name) => control.hasAttribute(name))
    .map((name) => `[${name}="${control.getAttribute(name)}"]`)
    .join('');
  return { name: label(control) + named, reach, cuts };
}
