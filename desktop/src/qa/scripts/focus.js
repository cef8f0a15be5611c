// The focus workflow: once the window has focus and the session is ready, a
// held native note, so that the native side can record what a real loss of
// focus does to it. It reports nothing itself.
(function () {
  'use strict';
  var qa = window.__vornQa;
  qa.until(function () { return document.hasFocus(); }, 60000, 'focus').then(function () {
    return qa.ready();
  }).then(function () {
    return qa.command({ type: 'on', midi: 60, velocity: 0.8 });
  }).then(function () {
    window.__vornFocusHeld = true;
  }, function (error) {
    window.__vornFocusError = qa.text(error);
  });
})();
