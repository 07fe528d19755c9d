// Puts a render's markup on the page: the first render builds the page, every later one brings the live page in line
// with the markup (morph.js), and when that fails because a region that should have stayed is gone (the page was
// changed from outside), the page is emptied and `fellBack` has it built all afresh.
import { morphChildren } from './morph.js';

export function createViewMorph({ root, win, images, fellBack }) {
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
      morphChildren(root, template.content);
      return true;
    } catch (error) {
      console.error(error);
      root.replaceChildren();
      fellBack();
      return false;
    }
  };
}
