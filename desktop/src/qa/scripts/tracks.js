// The tracks workflow drives a screen this front end does not have: it ends at
// once and says what is missing.
(function () {
  'use strict';
  window.__vornQa.skip('tracks', window.__vornTracksPhase, 'the track recorder');
})();
