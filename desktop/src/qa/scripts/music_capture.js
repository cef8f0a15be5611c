// The music-capture workflow drives a screen this front end does not have: it ends at
// once and says what is missing.
(function () {
  'use strict';
  window.__vornQa.skip('music-capture', window.__vornMusicCapturePhase, 'the music capture controls');
})();
