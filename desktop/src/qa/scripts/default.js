// The default workflow: once the session is ready and its instrument can
// sound, notes on the native path real input takes, a save, and the result.
// It is not ok when the page or the session recorded an error; the session's
// own refusals of these notes are added to "errors" when it ends (they are
// in native.json), so a refused note never reads as success.
(function () {
  'use strict';
  var qa = window.__vornQa;
  // The library's record of the player's instrument (under the id it opens
  // as) once it is installed: a built-in has none, and is ready with the
  // session.
  function instrumentReady() {
    return Promise.all([qa.change('music'), qa.change('library')]).then(function (found) {
      var music = found[0];
      var library = found[1];
      if (!music || !music.initialized || typeof music.instrument !== 'string') return false;
      var suite = window.__vornSuite;
      var id = suite && typeof suite.opensAs === 'function' ? suite.opensAs(music.instrument) : music.instrument;
      var entries = library && Array.isArray(library.instruments) ? library.instruments : [];
      var entry = entries.filter(function (i) { return i && (i.id === id || i.id === music.instrument); })[0];
      if (!entry) return true;
      return entry.status === 'ready';
    });
  }
  qa.run('default', function () {
    var notes = [60, 64, 67];
    var errors = [];
    return qa.ready().then(function () {
      return qa.until(instrumentReady, 60000, 'the instrument to be installed');
    }).then(function () {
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
      return qa.change('health');
    }).then(function (health) {
      if (health && typeof health.error === 'string') errors.push({ kind: 'session', message: health.error });
      return qa.change('storage');
    }).then(function (storage) {
      if (storage && typeof storage.error === 'string') errors.push({ kind: 'storage', message: storage.error });
      errors = qa.errors.slice().concat(errors);
      return { workflow: 'default', ok: errors.length === 0, notes: notes.length, errors: errors };
    });
  });
})();
