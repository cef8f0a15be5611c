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

  // What the test hooks saw, for a QA run's probe to report.
  // The trail keeps its last 64 steps; `dropped` counts those before them.
  var seen = { loopNotes: 0, exports: [], trail: [], dropped: 0, film: null, video: null };
  window.VornDesktop = {
    menu: function (name) { log('menu ' + name); },
    fileDrag: function (record) { log('fileDrag ' + JSON.stringify(record)); },
    diagnostics: function () { return seen; }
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
  // The export as the songs record tells it, one entry a change.
  function exportStep(songs) {
    if (!songs) return;
    var step = songs.exporting ? 'exporting ' + (songs['export'] ? songs['export'].phase : '?')
      : songs.ended ? 'ended ' + songs.ended.outcome + ' ' + songs.ended.id : 'idle';
    if (seen.trail[seen.trail.length - 1] !== step) seen.trail.push(step);
    if (seen.trail.length > 64) {
      seen.trail.shift();
      seen.dropped++;
    }
  }
  function delivered(delta) {
    // Two polls may be out at once: an older answer says nothing new.
    if (!delta || typeof delta.revision !== 'number' || delta.revision < revision) return;
    revision = delta.revision;
    (Array.isArray(delta.changes) ? delta.changes : []).forEach(function (change) {
      if (!change) return;
      if (change.type === 'songs') exportStep(change.value);
      if (change.type === 'loop' && change.value && Array.isArray(change.value.notes)) seen.loopNotes = change.value.notes.length;
    });
  }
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
  // Its own name: one script scope holds every `var`, and the settings
  // panel's display list is `listed`.
  var instruments = [];
  var selected = null;
  function captured() {
    if (!captureBox || !capture) return;
    captureBox.textContent = capture.line || '';
    if (capture.working) {
      captureBox.style.background = '#f9a825';
    } else if (capture.outcome === 'failed') {
      captureBox.style.background = '#c62828';
    } else if (capture.outcome === 'made' && capture.instrument && instruments.indexOf(capture.instrument) >= 0 &&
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
      delivered(delta);
      var phase = phaseOf(delta);
      if (healthBox && phase && HEALTH[phase]) healthBox.style.background = HEALTH[phase];
      var library = latest(delta, 'library');
      if (library && Array.isArray(library.instruments)) instruments = library.instruments.map(function (i) { return i.id; });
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

  // An export as the export panel starts one; while it runs the state is
  // polled back to back, so that even a short one shows its steps.
  var FILM = { height: 720, fps: 30 };
  function exportKind(kind) {
    var request = { kind: kind, name: 'Song' };
    if (kind === 'video') request.film = FILM;
    var entry = { kind: kind, done: false, reply: null, error: null };
    seen.exports.push(entry);
    function follow() {
      if (entry.done) return;
      invoke('desktop_state', { afterRevision: revision }).then(delivered, function () {}).then(follow);
    }
    follow();
    invoke('desktop_export', { version: VERSION, request: request }).then(function (reply) {
      entry.reply = reply;
      log('desktop_export ' + kind + ' -> ' + text(reply));
    }, function (error) {
      entry.error = text(error);
      log('desktop_export ' + kind + ' failed: ' + text(error));
    }).then(function () {
      // One last poll for the ended record.
      return invoke('desktop_state', { afterRevision: revision }).then(delivered, function () {});
    }).then(function () { entry.done = true; });
  }

  // The film mode serves film jobs from fixture pictures beside the page,
  // which a test lays into its copy of the site: "film-fixture.json" holds
  // the decoder record and each picture with its key flag, in base64. The
  // fixture's length is whole groups of pictures, so it repeats from a key
  // frame when the film is longer.
  var filming = false;
  function bytesOf(base64) {
    var raw = window.atob(base64);
    var out = new Uint8Array(raw.length);
    for (var i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
    return out;
  }
  // Version, token, count, then each frame's index, key byte, length and
  // bytes; little-endian.
  function framesBody(token, from, list) {
    var size = 12;
    list.forEach(function (p) { size += 9 + p.bytes.length; });
    var body = new Uint8Array(size);
    var view = new DataView(body.buffer);
    view.setUint32(0, VERSION, true);
    view.setUint32(4, token, true);
    view.setUint32(8, list.length, true);
    var at = 12;
    list.forEach(function (p, i) {
      view.setUint32(at, from + i, true);
      body[at + 4] = p.key ? 1 : 0;
      view.setUint32(at + 5, p.bytes.length, true);
      body.set(p.bytes, at + 9);
      at += 9 + p.bytes.length;
    });
    return body;
  }
  function film(job) {
    var token = job.token;
    seen.film = { token: token, frames: job.frames, width: job.width, height: job.height, fps: job.fps, posted: 0, done: false, error: null };
    var avcc = null;
    return fetch('film-fixture.json').then(function (r) {
      if (!r.ok) throw 'The page has no film fixture.';
      return r.json();
    }).then(function (fixture) {
      avcc = Array.prototype.slice.call(bytesOf(fixture.avcc));
      var all = fixture.pictures.map(function (p) { return { key: p[0] !== 0, bytes: bytesOf(p[1]) }; });
      if (!all.length) throw 'The film fixture has no pictures.';
      function batch(from) {
        if (from >= job.frames) return Promise.resolve();
        var list = [];
        for (var i = from; i < Math.min(job.frames, from + 16); i++) list.push(all[i % all.length]);
        return shell().invokeRaw('desktop_film_frames', framesBody(token, from, list)).then(function () {
          seen.film.posted = from + list.length;
          return batch(from + list.length);
        });
      }
      return batch(0);
    }).then(function () {
      return invoke('desktop_film_done', { version: VERSION, token: token, avcc: avcc });
    }).then(function () {
      seen.film.done = true;
    }, function (error) {
      seen.film.error = text(error);
      return invoke('desktop_film_failed', { version: VERSION, token: token, message: text(error) }).catch(function () {});
    });
  }
  function filmMode() {
    if (filming) return;
    filming = true;
    log('film mode');
    (function ask() {
      invoke('desktop_film_job', { version: VERSION }).then(function (job) {
        return job ? film(job) : null;
      }, function (error) { log('desktop_film_job failed: ' + text(error)); }).then(function () {
        window.setTimeout(ask, 100);
      });
    })();
  }

  // The settings panel's video output: its status shows one box a display.
  var videoBox = document.getElementById('video-answer');
  var listed = [];
  function video(request) {
    return invoke('desktop_video', { request: request }).then(function (status) {
      seen.video = status;
      listed = status && Array.isArray(status.displays) ? status.displays : [];
      var boxes = document.getElementById('displays');
      if (boxes) {
        boxes.textContent = '';
        listed.forEach(function (d, i) {
          var box = document.createElement('div');
          box.style.left = (60 * i) + 'px';
          box.title = String(d[0]);
          boxes.appendChild(box);
        });
      }
      if (videoBox) {
        videoBox.style.background = '#2e7d32';
        videoBox.textContent = status && status.active ? String(status.active) : '';
      }
      log('desktop_video ' + request.action + ' -> ' + text(status));
    }, function (error) {
      if (videoBox) {
        videoBox.style.background = '#c62828';
        videoBox.textContent = text(error);
      }
      log('desktop_video ' + request.action + ' failed: ' + text(error));
    });
  }
  function click(id, act) {
    var b = document.getElementById(id);
    if (b) b.addEventListener('click', act);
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
    // A phrase starts at its first key and ends at the second click.
    click('record', function () {
      command({ type: 'countIn', bars: 0 }).then(function () { return command({ type: 'loop', action: 'record' }); });
    });
    ['midi', 'wav', 'aiff', 'flac', 'm4a', 'mp3', 'stems', 'dawproject', 'video'].forEach(function (kind) {
      click('export-' + kind, function () { exportKind(kind); });
    });
    click('film', filmMode);
    click('settings', function () {
      invoke('desktop_panel', { version: VERSION, request: { action: 'open', panel: 'settings', title: 'Settings' } })
        .then(function (reply) { log('desktop_panel -> ' + text(reply)); }, function (error) { log('desktop_panel failed: ' + text(error)); });
    });

    var make = document.getElementById('make');
    if (make) make.addEventListener('click', makeInstrument);
    command({ type: 'ensure' }).then(function () {
      return command({ type: 'initialize', settings: {} });
    });
    window.setInterval(poll, 100);
  } else if (page === 'panel') {
    var title = document.getElementById('panel');
    if (title) title.textContent = params.get('panel') || '';
    click('video-status', function () { video({ action: 'status' }); });
    click('video-start', function () {
      if (listed.length) video({ action: 'start', target: String(listed[0][0]), options: { fill: true, high: false, black: false } });
    });
    click('video-stop', function () { video({ action: 'stop' }); });
    video({ action: 'status' });
    window.setInterval(poll, 100);
  } else if (page === 'video-out') {
    window.addEventListener('vorn-video', function (e) { log('vorn-video ' + JSON.stringify(e.detail)); });
  }
  if (params.get('echo') === '1') echo();
})();
