// The make workflow: the recording the runner wrote is dropped on the maker,
// whose capture state is watched to its end.
(function () {
  'use strict';
  var qa = window.__vornQa;
  var recording = window.__vornMakeRecording;
  // The maker's capture state, as the session's state delivers it.
  function capture() { return qa.change('instrumentCapture'); }
  qa.run('make', function () {
    var record = { workflow: 'make', phase: window.__vornMakePhase, recording: recording };
    if (typeof recording !== 'string') throw new Error('no recording was named');
    return qa.ready().then(function () {
      return qa.invoke('desktop_qa_drop', { paths: [recording] });
    }).then(function () {
      return qa.until(function () {
        return capture().then(function (s) { return s && s.outcome ? s : null; });
      }, 120000, 'the capture');
    }).then(function (s) {
      record.outcome = s.outcome;
      record.lastLine = s.line;
      record.made = s.made === undefined ? null : s.made;
      record.ok = s.outcome === 'made';
      return record;
    });
  });
})();
