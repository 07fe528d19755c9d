// A card's preview image that fails to load gives way to the card's fall-back art, and an image whose address failed
// once shows the fall-back at once in every later render (the page is built anew from the state each time).
const PREVIEW = 'img.resource-art-image';

export function createImageFallbacks({ root, win }) {
  const failedImages = new Set();

  function previewFailed(image) {
    const src = image.getAttribute('src');
    if (src) failedImages.add(src);
    const art = image.closest('.resource-art');
    if (!art) return;
    art.classList.add('preview-failed');
    const fallback = art.querySelector('.resource-art-fallback');
    if (fallback) fallback.setAttribute('aria-hidden', 'false');
    image.remove();
  }

  return {
    // The page's load failures, seen on their way down (they do not bubble).
    listen() {
      root.addEventListener(
        'error',
        (event) => {
          if (event.target instanceof win.HTMLImageElement && event.target.classList.contains('resource-art-image')) {
            previewFailed(event.target);
          }
        },
        true,
      );
    },
    // In markup about to go on the page: a preview that failed before shows its fall-back.
    applyTo(content) {
      for (const image of content.querySelectorAll(PREVIEW)) {
        if (failedImages.has(image.getAttribute('src'))) previewFailed(image);
      }
    },
    // After a render: a preview that failed before the capture listener saw it (already broken when inserted).
    bind() {
      for (const image of root.querySelectorAll(PREVIEW)) {
        if (image.complete && image.naturalWidth === 0 && image.getAttribute('src')) previewFailed(image);
      }
    },
  };
}
