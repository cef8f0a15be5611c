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
    return qa.ready().then(function () {
      return qa.invoke('desktop_save', {});
    }).then(function () {
      return block(true);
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
