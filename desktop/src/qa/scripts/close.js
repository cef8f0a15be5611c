// The close workflow: real closes of the main window against a storage
// fault. "failure-ui" leaves the failure dialog to the runner; "discard"
// finishes with the fault in place; any other mode blocks the loop file,
// closes, keeps the session open, lifts the fault and finishes, which closes
// through the whole flow.
(function () {
  'use strict';
  var qa = window.__vornQa;
  var mode = window.__vornClosePhase;
  function close(action) { return qa.invoke('desktop_qa_close', { action: action }); }
  function phase(want) {
    return qa.until(function () { return close('status').then(function (a) { return a.phase === want; }); }, 60000, want);
  }
  function block(on) { return qa.invoke('desktop_qa_storage_fault', { blocked: on }); }
  qa.run('close', function () {
    var record = { workflow: 'close', phase: mode, ok: true, steps: [] };
    // A fresh session has no loop file for the fault to stand in for: a
    // note recorded without a count-in gives it one, once the save has it.
    function take() {
      return qa.command({ type: 'loop', action: 'record' }).then(function () { return qa.sleep(300); })
        .then(function () { return qa.command({ type: 'on', midi: 60, velocity: 0.8 }); })
        .then(function () { return qa.sleep(500); })
        .then(function () { return qa.command({ type: 'off', midi: 60 }); })
        .then(function () { return qa.command({ type: 'loop', action: 'stop' }); })
        .then(function () { return qa.invoke('desktop_save', {}); })
        .then(function () { return block(true); })
        .then(function () { return true; });
    }
    return qa.ready().then(function () {
      return qa.command({ type: 'countIn', bars: 0 });
    }).then(function () {
      return qa.until(take, 60000, 'a loop file');
    }).then(function () {
      // Something for the blocked saves to write: with nothing unsaved a
      // save succeeds without touching the file.
      return qa.command({ type: 'tempo', bpm: 96 });
    }).then(function () {
      return qa.invoke('desktop_save', {}).then(function () {
        throw new Error('a save succeeded with the loop file blocked');
      }, function (error) { record.steps.push('blocked save: ' + qa.text(error)); });
    }).then(function () {
      if (mode === 'discard') return record;
      return close('close').then(function () {
        // Unattended, the failed closing save waits for a decision; with
        // "failure-ui" the runner answers the dialog.
        return mode === 'failure-ui' ? qa.sleep(500).then(function () { return phase('ready'); }) : phase('decision');
      }).then(function () {
        return block(false);
      }).then(function () {
        return mode === 'failure-ui' ? null : close('keepOpen');
      }).then(function () {
        return phase('ready');
      }).then(function () {
        return qa.invoke('desktop_save', {});
      }).then(function () {
        record.steps.push('saved after the fault');
        return record;
      });
    });
  });
})();
