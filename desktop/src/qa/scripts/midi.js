// The MIDI workflow: a private QA source plays into the session like a
// keyboard; the session's message count must follow what was sent.
(function () {
  'use strict';
  var qa = window.__vornQa;
  var phase = window.__vornMidiPhase;
  function midi(action, bytes) { return qa.invoke('desktop_qa_midi', { action: action, port: 0, bytes: bytes || [] }); }
  function state() { return qa.change('midi'); }
  function count() { return state().then(function (m) { return m ? m.messages : null; }); }
  qa.run('midi', function () {
    var record = { workflow: 'midi', phase: phase, expected: window.__vornMidiExpected === undefined ? null : window.__vornMidiExpected };
    var name = null;
    var base = 0;
    return qa.ready().then(function () {
      return midi('create');
    }).then(function (made) {
      name = made.name;
      record.source = name;
      // MIDI input starts switched off, as a person finds it.
      return qa.command({ type: 'midiConnect' });
    }).then(function () {
      return qa.until(function () {
        return qa.command({ type: 'midiRefresh' }).then(state).then(function (m) {
          var device = m && (m.devices || []).filter(function (d) { return d.name === name; })[0];
          return device || null;
        });
      }, 60000, 'the QA source');
    }).then(function (device) {
      return qa.command({ type: 'midiSelect', id: device.id });
    }).then(function () {
      return qa.until(function () { return state().then(function (m) { return m && m.input ? m : null; }); }, 60000, 'a connection');
    }).then(function (m) {
      record.status = m.status;
      base = m.messages;
      return midi('sequence');
    }).then(function () { return midi('complete'); }).then(function () {
      return qa.until(function () { return count().then(function (n) { return n >= base + 4 ? n : null; }); }, 60000, 'the sequence');
    }).then(function (n) {
      record.afterSequence = n - base;
      base = n;
      return midi('chords');
    }).then(function () { return midi('complete'); }).then(function () {
      return qa.until(function () { return count().then(function (n) { return n >= base + 320 ? n : null; }); }, 60000, 'the chords');
    }).then(function (n) {
      record.afterChords = n - base;
      return midi('drop');
    }).then(function () {
      record.ok = record.afterSequence === 4 && record.afterChords === 320;
      return qa.invoke('desktop_save', {});
    }).then(function () { return record; });
  });
})();
