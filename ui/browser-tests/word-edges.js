// Where the page's own words stand on screen inside an element: a function of the element and of `words` (the
// page's words in the element's text, in their order), evaluated in the page (by the browser tests in chromium and
// by the window tests in WebKitGTK, which both read this file as text). Returns { text, edges }: the element's
// text, and for each word the left edge of each of its characters.
(element, words) => {
  const nodes = [];
  const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) nodes.push(node);
  const edgeAt = (offset) => {
    for (const node of nodes) {
      if (offset < node.data.length) {
        const range = document.createRange();
        range.setStart(node, offset);
        range.setEnd(node, offset + 1);
        return range.getBoundingClientRect().left;
      }
      offset -= node.data.length;
    }
    throw new Error(`no character at ${offset}`);
  };
  const text = element.textContent;
  let from = 0;
  const edges = words.map((word) => {
    const at = text.indexOf(word, from);
    if (at < 0) throw new Error(`"${word}" not in "${text}"`);
    from = at + word.length;
    return [...word].map((_, i) => edgeAt(at + i));
  });
  return { text, edges };
}
