// Puts a render's markup on the page: the first render builds the page, every later one brings the live page in line
// with the markup (morph.js), and when that fails because a region that should have stayed is gone (the page was
// changed from outside), the page is emptied and `fellBack` has it built all afresh.
//
// With `layoutEachRegion` (where WebKit paints the page on the CPU) the page is laid out after each region that
// changed, before the next one changes. The bars and the main area are laid out within themselves (styles.css), but
// when two of them wait for layout at once the engine lays out the whole page instead, and then repaints the whole
// window: a frame that changes the navigation's count and the status bar together (so that they agree) cost some
// 25 ms of painting where each alone costs 3. Laid out one after the other, each stays within itself, and both are
// still painted in the same frame.
import { morphChildren } from './morph.js';

export function createViewMorph({ root, win, images, fellBack, layoutEachRegion = false }) {
  const hooks = layoutEachRegion ? { afterRegion: (region) => region.getBoundingClientRect() } : {};
  // False when the page was built all afresh instead.
  return function morph(markup, first) {
    const template = win.document.createElement('template');
    template.innerHTML = markup;
    images.applyTo(template.content);
    if (first) {
      root.replaceChildren(template.content);
      return true;
    }
    try {
      morphChildren(root, template.content, hooks);
      return true;
    } catch (error) {
      console.error(error);
      root.replaceChildren();
      fellBack();
      return false;
    }
  };
}
