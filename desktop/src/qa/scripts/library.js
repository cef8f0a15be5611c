// The library workflow drives a screen this front end does not have: it ends at
// once and says what is missing.
(function () {
  'use strict';
  window.__vornQa.skip('library', window.__vornLibraryPhase, 'the instrument menu of a track');
})();
