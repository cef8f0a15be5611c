// The hardening workflow drives a screen this front end does not have: it ends at
// once and says what is missing.
(function () {
  'use strict';
  window.__vornQa.skip('hardening', null, 'the scene hooks and the gesture queue');
})();
