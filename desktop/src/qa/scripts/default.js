// The default workflow: notes on the native path real input takes, a save,
// and the result.
(function () {
  'use strict';
  var qa = window.__vornQa;
  qa.run('default', function () {
    var notes = [60, 64, 67];
    return qa.ready().then(function () {
      return notes.reduce(function (done, midi) {
        return done.then(function () { return qa.command({ type: 'on', midi: midi, velocity: 0.8 }); })
          .then(function () { return qa.sleep(150); })
          .then(function () { return qa.command({ type: 'off', midi: midi }); });
      }, Promise.resolve());
    }).then(function () {
      return qa.invoke('desktop_save', {});
    }).then(function () {
      // The page report reaches the runner while the run lasts.
      return qa.until(function () { return qa.reported() >= 2; }, 60000, 'two page reports');
    }).then(function () {
      return { workflow: 'default', ok: true, notes: notes.length, errors: qa.errors.slice() };
    });
  });
})();
