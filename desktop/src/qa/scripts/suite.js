// The instrument suite as the workflows see it, from the native side's
// suite source: what an id opens as and with which controls, and how a saved
// record reopens in the next process. Once per page.
(function () {
  'use strict';
  var source = window.__vornSuiteSource;
  if (!source || !Array.isArray(source.ids) || !source.migrations || typeof source.migrations !== 'object') {
    throw new Error('The QA suite needs a suite source with "ids" and "migrations".');
  }
  if (window.__vornSuite) return;
  var migrations = source.migrations;
  function row(id) {
    return Object.prototype.hasOwnProperty.call(migrations, id) ? migrations[id] : null;
  }
  function opensAs(id) {
    var r = row(id);
    return r ? r[0] : id;
  }
  function controlsOf(id) {
    var r = row(id);
    return r && r[1] ? Object.assign({}, r[1]) : {};
  }
  // Each track's controls as the engine publishes them in a state value.
  function trackControls(state) {
    var tracks = state && Array.isArray(state.tracks) ? state.tracks : [];
    return tracks.map(function (track) { return track && track.controls ? track.controls : {}; });
  }
  // A saved track record as the next process opens it.
  function reopen(record) {
    if (!record || typeof record.instrument !== 'string') return record;
    var r = row(record.instrument);
    if (!r) return record;
    var out = Object.assign({}, record);
    out.instrument = r[0];
    out.controls = Object.assign({}, r[1] || {});
    return out;
  }
  window.__vornSuite = { ids: source.ids.slice(), migrations: migrations, opensAs: opensAs, controlsOf: controlsOf,
                         trackControls: trackControls, reopen: reopen };
})();
