// The sound workflow drives a screen this front end does not have: it ends at
// once and says what is missing.
(function () {
  'use strict';
  window.__vornQa.skip('sound', window.__vornSoundPhase, 'the sound fields');
})();
