// A long list of cards is built in pages that grow as the user scrolls: a catalog of the usual size is built whole,
// a longer one only as far as the user has reached, so a render's cost does not grow with the catalog. Counts,
// filters and search always work on the whole list; only the cards built are fewer. How far the list has grown is
// kept beside the page state (not one of its keys) and starts again at the first page when the filter or the search
// changes.

// Lists of up to this many cards are built whole.
export const WHOLE_LIST_LIMIT = 300;
// Cards added at a time to a longer list: rows enough for a large window.
export const CARD_PAGE_SIZE = 60;

const grown = new WeakMap();

// How many of `total` listed cards are built.
export function shownCardCount(state, total) {
  if (total <= WHOLE_LIST_LIMIT) return total;
  const reached = grown.get(state);
  if (reached && (reached.filter !== state.filter || reached.query !== state.query)) grown.delete(state);
  return Math.min(total, grown.get(state)?.count ?? CARD_PAGE_SIZE);
}

// The user reached the end of the built cards: the next page is built. False when the whole list is built already.
export function showMoreCards(state, total) {
  const count = shownCardCount(state, total);
  if (count >= total) return false;
  grown.set(state, { filter: state.filter, query: state.query, count: count + CARD_PAGE_SIZE });
  return true;
}
