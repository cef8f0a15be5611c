// The restart workflow: a held note, the native device fault, and the reload
// into a second process, which must play again and close cleanly.
(function () {
  'use strict';
  var qa = window.__vornQa;
  if (window.__vornDesktopAfterRestart) {
    qa.run('restart', function () {
      return qa.ready().then(function () {
        return qa.command({ type: 'on', midi: 62, velocity: 0.8 });
      }).then(function () { return qa.sleep(150); }).then(function () {
        return qa.command({ type: 'off', midi: 62 });
      }).then(function () {
        return qa.invoke('desktop_save', {});
      }).then(function () {
        return { workflow: 'restart', ok: true, afterRestart: true };
      });
    });
    return;
  }
  qa.ready().then(function () {
    return qa.command({ type: 'on', midi: 60, velocity: 0.8 });
  }).then(function () {
    return qa.invoke('desktop_qa_fault', {});
  }).then(function () {
    // What the recovery screen does once the health leaves "ready".
    return qa.until(function () { return qa.health().then(function (p) { return p !== 'ready'; }); }, 60000, 'the fault');
  }).then(function () {
    return qa.invoke('desktop_restart', {});
  }).catch(function (error) {
    return qa.finish({ workflow: 'restart', ok: false, error: qa.text(error) });
  });
})();
