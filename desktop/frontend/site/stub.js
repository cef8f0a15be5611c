// A stand-in for the real interface: it speaks the bridge's protocol just far
// enough for the desktop host to be exercised end to end.
(function () {
  'use strict';
  var VERSION = 47;
  var HEALTH = { ready: '#2e7d32', degraded: '#f9a825', starting: '#9e9e9e', closing: '#1565c0', closed: '#c62828', failed: '#c62828' };
  var params = new URLSearchParams(window.location.search);
  var page = document.body.getAttribute('data-page');
  var logBox = document.getElementById('log');

  function log(line) {
    if (logBox) logBox.textContent += line + '\n';
  }
  function shell() {
    return window.vornShell;
  }
  function invoke(name, args) {
    var s = shell();
    if (!s) return Promise.reject('The VORN shell is not available in this page.');
    return s.invoke(name, args);
  }
  function text(value) {
    return typeof value === 'string' ? value : JSON.stringify(value);
  }

  window.VornDesktop = {
    menu: function (name) { log('menu ' + name); },
    fileDrag: function (record) { log('fileDrag ' + JSON.stringify(record)); }
  };

  var answerBox = document.getElementById('answer');
  function command(message) {
    return invoke('desktop_command', { version: VERSION, message: message }).then(function (reply) {
      if (answerBox && reply === null) {
        answerBox.style.background = '#2e7d32';
        answerBox.textContent = '';
      }
      log('desktop_command ' + message.type + ' -> ' + text(reply));
      return reply;
    }, function (error) {
      if (answerBox) {
        answerBox.style.background = '#c62828';
        answerBox.textContent = text(error);
      }
      log('desktop_command ' + message.type + ' failed: ' + text(error));
    });
  }

  // `message` is the message itself, or made from the click.
  function button(id, message) {
    var b = document.getElementById(id);
    if (b) b.addEventListener('click', function (e) { command(typeof message === 'function' ? message(e) : message); });
  }

  var revision = 0;
  var answeredClose = {};
  var healthBox = document.getElementById('health');
  // A delta lists its changes by kind; the newest change of `type` wins.
  function latest(delta, type) {
    if (!delta || typeof delta !== 'object') return null;
    var value = null;
    var changes = Array.isArray(delta.changes) ? delta.changes : [];
    changes.forEach(function (change) {
      if (change && change.type === type && change.value && typeof change.value === 'object') value = change.value;
    });
    return value;
  }
  function phaseOf(delta) {
    var health = latest(delta, 'health');
    return health && typeof health.phase === 'string' ? health.phase : null;
  }

  // The instrument maker: grey until a making starts, amber while it works,
  // red when it fails, green once the made instrument is in the library and
  // selected to play.
  var captureBox = document.getElementById('capture');
  var capture = null;
  var listed = [];
  var selected = null;
  function captured() {
    if (!captureBox || !capture) return;
    captureBox.textContent = capture.line || '';
    if (capture.working) {
      captureBox.style.background = '#f9a825';
    } else if (capture.outcome === 'failed') {
      captureBox.style.background = '#c62828';
    } else if (capture.outcome === 'made' && capture.instrument && listed.indexOf(capture.instrument) >= 0 &&
               selected !== capture.instrument) {
      selected = capture.instrument;
      log('made ' + selected);
      command({ type: 'instrument', id: selected }).then(function (reply) {
        if (reply === null) captureBox.style.background = '#2e7d32';
      });
    }
  }
  function makeInstrument() {
    invoke('desktop_make', { version: VERSION, request: { action: 'fromRecording' } }).then(function (picked) {
      log('desktop_make -> ' + text(picked));
    }, function (error) { log('desktop_make failed: ' + text(error)); });
  }

  function poll() {
    invoke('desktop_state', { afterRevision: revision }).then(function (delta) {
      if (delta && typeof delta.revision === 'number') revision = delta.revision;
      var phase = phaseOf(delta);
      if (healthBox && phase && HEALTH[phase]) healthBox.style.background = HEALTH[phase];
      var library = latest(delta, 'library');
      if (library && Array.isArray(library.instruments)) listed = library.instruments.map(function (i) { return i.id; });
      capture = latest(delta, 'instrumentCapture') || capture;
      captured();
    }, function (error) { log('desktop_state failed: ' + text(error)); });
    invoke('desktop_events', {}).then(function (events) {
      var token = events && events.closeRequest;
      if (typeof token === 'number' && !answeredClose[token]) {
        answeredClose[token] = true;
        log('closeRequest ' + token);
        invoke('desktop_close_ready', { token: token });
      }
    }, function () {});
    invoke('desktop_meters', {}).then(function () {}, function () {});
  }

  function echo() {
    return invoke('stub_echo', { n: 1 }).then(function (first) {
      log('stub_echo -> ' + text(first));
      return invoke('stub_echo', { got: first });
    }).then(function (second) {
      log('stub_echo again -> ' + text(second));
    }, function (error) { log('stub_echo failed: ' + text(error)); });
  }

  function strip() {
    var s = document.getElementById('strip');
    if (!s) return;
    s.addEventListener('mousedown', function (e) {
      if (e.button === 0 && e.detail === 1 && shell()) shell().moveWindow().catch(function (error) { log('moveWindow failed: ' + text(error)); });
    });
    s.addEventListener('dblclick', function () {
      if (shell()) shell().toggleZoom().catch(function (error) { log('toggleZoom failed: ' + text(error)); });
    });
  }

  if (page === 'main') {
    strip();
    button('on', { type: 'on', midi: 69, velocity: 0.8 });
    button('off', { type: 'off', midi: 69 });
    button('audio-output-select', function (e) { return { type: 'chooseOutput', x: e.clientX, y: e.clientY }; });
    button('audio-output-default', { type: 'selectOutput', deviceId: null });
    button('audio-output-test', { type: 'testOutput' });
    var make = document.getElementById('make');
    if (make) make.addEventListener('click', makeInstrument);
    command({ type: 'ensure' }).then(function () {
      return command({ type: 'initialize', settings: {} });
    });
    window.setInterval(poll, 100);
  } else if (page === 'panel') {
    var title = document.getElementById('panel');
    if (title) title.textContent = params.get('panel') || '';
    window.setInterval(poll, 100);
  } else if (page === 'video-out') {
    window.addEventListener('vorn-video', function (e) { log('vorn-video ' + JSON.stringify(e.detail)); });
  }
  if (params.get('echo') === '1') echo();
})();
