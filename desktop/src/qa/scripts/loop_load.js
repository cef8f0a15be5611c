// The loop-load workflow drives a screen this front end does not have: it ends at
// once and says what is missing.
(function () {
  'use strict';
  window.__vornQa.skip('loop-load', window.__vornLoopLoadPhase, 'the looper');
})();
