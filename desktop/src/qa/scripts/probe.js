// The QA probe: watches the page and reports it to the native side once a
// second; it also lends the workflows a few helpers. Once per page.
(function () {
  'use strict';
  if (window.__vornDesktopProbe) return;
  window.__vornDesktopProbe = true;
  var errors = [];
  var clicks = [];
  var frames = 0;
  var OUTPUTS = ['audio-output-select', 'audio-output-default', 'audio-output-test'];

  function invoke(name, args) {
    var s = window.vornShell;
    if (!s) return Promise.reject('The VORN shell is not available in this page.');
    return s.invoke(name, args || {});
  }
  function text(value) {
    if (typeof value === 'string') return value;
    if (value instanceof Error) return value.message;
    try { return JSON.stringify(value); } catch (e) { return String(value); }
  }
  function sleep(ms) {
    return new Promise(function (done) { window.setTimeout(done, ms); });
  }
  // Resolves once `test` is true, asked every 100 ms, or rejects after `ms`.
  function until(test, ms, what) {
    var end = Date.now() + (ms || 60000);
    return new Promise(function (done, fail) {
      (function again() {
        Promise.resolve().then(test).then(function (ok) {
          if (ok) return done(ok);
          if (Date.now() > end) return fail('gave up waiting for ' + (what || 'the page'));
          window.setTimeout(again, 100);
        }, function (error) {
          if (Date.now() > end) return fail(text(error));
          window.setTimeout(again, 100);
        });
      })();
    });
  }
  // The newest value of one kind of the session's full state, or null.
  function change(type) {
    return invoke('desktop_state', { afterRevision: 0 }).then(function (delta) {
      var found = null;
      (delta && Array.isArray(delta.changes) ? delta.changes : []).forEach(function (c) {
        if (c && c.type === type && c.value) found = c.value;
      });
      return found;
    });
  }
  // The session's health phase.
  function health() {
    return change('health').then(function (h) { return h && typeof h.phase === 'string' ? h.phase : null; });
  }
  function ready() {
    return until(function () { return health().then(function (p) { return p === 'ready'; }); }, 60000, 'a ready session');
  }
  function command(message) {
    return invoke('desktop_command', { version: 47, message: message });
  }
  function finish(value) {
    return invoke('desktop_qa_finish', { value: value });
  }
  // A workflow the stub front end cannot drive ends at once, saying so.
  function skip(workflow, phase, lacks) {
    return finish({ workflow: workflow, phase: phase === undefined ? null : phase, skipped: lacks });
  }
  // Runs a workflow's steps and reports any failure as its result.
  function run(workflow, steps) {
    return Promise.resolve().then(steps).then(function (result) {
      return result === undefined ? null : finish(result);
    }, function (error) {
      return finish({ workflow: workflow, ok: false, error: text(error) });
    });
  }
  window.__vornQa = { invoke: invoke, text: text, sleep: sleep, until: until, change: change, health: health, ready: ready,
                      command: command, finish: finish, skip: skip, run: run, errors: errors };

  window.addEventListener('error', function (e) {
    errors.push({ kind: 'error', message: text(e.message), source: e.filename || null, line: e.lineno || null });
  });
  window.addEventListener('unhandledrejection', function (e) {
    errors.push({ kind: 'rejection', message: text(e.reason) });
  });
  document.addEventListener('click', function (e) {
    var target = e.target && e.target.closest ? e.target.closest('button') : null;
    if (!target || OUTPUTS.indexOf(target.id) < 0) return;
    clicks.push({ id: target.id, at: Date.now() });
    if (clicks.length > 64) clicks.shift();
  }, true);
  (function frame() {
    frames += 1;
    window.requestAnimationFrame(frame);
  })();

  function controls() {
    return OUTPUTS.map(function (id) {
      var b = document.getElementById(id);
      return { id: id, present: !!b, disabled: b ? !!b.disabled : null, text: b ? b.textContent : null };
    });
  }
  function canvases() {
    return Array.prototype.map.call(document.querySelectorAll('canvas'), function (c) {
      return { id: c.id || null, width: c.width, height: c.height };
    });
  }
  function report() {
    var body = document.body ? document.body.innerText || '' : '';
    var desktop = window.VornDesktop;
    var own = null;
    try { own = desktop && typeof desktop.diagnostics === 'function' ? desktop.diagnostics() : null; } catch (e) { own = text(e); }
    return {
      href: String(window.location.href),
      title: document.title,
      app: !!desktop,
      recovery: !!document.getElementById('recovery'),
      frames: frames,
      visibility: document.visibilityState,
      focused: document.hasFocus(),
      text: body.slice(0, 1800),
      canvases: canvases(),
      outputClicks: clicks.slice(),
      outputControls: controls(),
      errors: errors.slice(),
      progress: {
        edit: window.__vornEditProgress || null,
        controls: window.__vornControlsProgress || null,
        scenes: window.__vornScenesProgress || null,
        library: window.__vornLibraryProgress || null
      },
      diagnostics: own
    };
  }
  var reported = 0;
  window.__vornQa.reported = function () { return reported; };
  window.setInterval(function () {
    invoke('desktop_diagnostic', { value: report() }).then(function () { reported += 1; }, function () {});
  }, 1000);
})();
