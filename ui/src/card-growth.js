// Grows a long card list (discover-rules.js) as the user reaches the end of the cards built: by scrolling, when the
// marker after them comes within a screen of the scrolled area, and by the keyboard, when the focus enters the last
// card built, so that Tab goes on to the next card as it does in a list built whole. While another view is shown,
// how far the list grew is forgotten: the discover view opens at its top, with the first cards.
import { forgetGrownCards, listedItems, showMoreCards } from './discover-rules.js';

const MARKER = '.catalog-more';
const VIEW = '.discover-view';

export function createCardGrowth({ root, win, state, schedule, flush }) {
  let observer = null;
  let scroller = null;
  let watched = null;
  let watchedLeft = null;

  const grow = () => showMoreCards(state, listedItems(state).length);

  function watch(marker) {
    const area = root.querySelector('#main-content');
    if (observer === null || area !== scroller) {
      observer?.disconnect();
      scroller = area;
      observer = new win.IntersectionObserver(
        (entries) => {
          if (entries.some((entry) => entry.isIntersecting) && grow()) schedule();
        },
        { root: area, rootMargin: '0px 0px 100% 0px' },
      );
    } else if (watched !== null) {
      observer.unobserve(watched);
    }
    // Observing anew reports where the marker is now, so a list that grew and still does not reach the end of the
    // scrolled area grows again at the next render.
    observer.observe(marker);
    watched = marker;
    watchedLeft = marker.getAttribute('data-more-cards');
  }

  return {
    // After each render: the marker that follows the cards built, when some are left, is watched.
    bind() {
      if (root.querySelector(VIEW) === null) forgetGrownCards(state);
      const marker = root.querySelector(MARKER);
      if (marker === null) {
        if (watched !== null) observer.unobserve(watched);
        watched = null;
      } else if (marker !== watched || marker.getAttribute('data-more-cards') !== watchedLeft) {
        watch(marker);
      }
    },
    // The focus moved to `target` by the user's doing.
    focused(target) {
      const slot = target.closest('.catalog-grid > .resource-card-slot');
      if (slot !== null && slot.nextElementSibling === null && grow()) {
        schedule();
        flush();
      }
    },
  };
}
