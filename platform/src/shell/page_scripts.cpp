/*
 * Holds the page side of the command bridge as two script texts. The global script must run first,
 * because the dialog script extends the object it defines and does nothing when that object is
 * absent.
 */
#include "platform/src/shell/page_scripts.h"

namespace vorn_platform::shell {

// The script spells out the handler name and the raw path itself, so a change to `message_handler`
// or `raw_invoke_path` must be made here too. The early return matters on a second run, as
// redefining the non-configurable property would throw. In `invokeRaw` an empty response gives
// null, and a failed status rejects with the parsed JSON body.
std::string_view global_script() {
  return R"JS((function () {
  'use strict';
  if (window.vornShell) return;
  function post(name, args) {
    var handlers = window.webkit && window.webkit.messageHandlers;
    var handler = handlers && handlers.vornShell;
    if (!handler) return Promise.reject('The VORN shell is not available in this page.');
    // A refusal reaches the page as its sentence, not wrapped in an Error.
    // The arguments travel as JSON text: the host reads them in the page's own
    // member order, integers apart from decimals.
    var text = JSON.stringify(args === undefined || args === null ? {} : args);
    // The answer comes back as JSON text too, for the same reasons.
    return handler.postMessage({ name: String(name), args: text })
      .then(function (answer) { return typeof answer === 'string' ? JSON.parse(answer) : answer; },
            function (error) { throw error instanceof Error ? error.message : error; });
  }
  function invokeRaw(name, body) {
    return fetch('vorn://app/__invoke/' + encodeURIComponent(String(name)), { method: 'POST', body: body })
      .then(function (response) {
        return response.text().then(function (text) {
          var value = text.length ? JSON.parse(text) : null;
          if (!response.ok) throw value;
          return value;
        });
      });
  }
  Object.defineProperty(window, 'vornShell', {
    value: {
      invoke: post,
      invokeRaw: invokeRaw,
      moveWindow: function () { return post('window.start_dragging', {}); },
      toggleZoom: function () { return post('window.toggle_maximize', {}); },
      inFullScreen: function () { return post('window.is_fullscreen', {}); }
    },
    writable: false,
    configurable: false
  });
})();
)JS";
}

// Adding `dialog` works because the global script locks only the window's property, not the object
// behind it; the freeze at the end then closes the object, so anything else to be attached must
// come before it. Options are merged after the text, so a `message` among them replaces the first
// argument.
std::string_view dialog_script() {
  return R"JS((function () {
  'use strict';
  var shell = window.vornShell;
  if (!shell || shell.dialog) return;
  shell.dialog = Object.freeze({
    message: function (message, options) { return shell.invoke('dialog.message', Object.assign({ message: String(message) }, options || {})); },
    ask: function (message, options) { return shell.invoke('dialog.ask', Object.assign({ message: String(message) }, options || {})); },
    open: function (options) { return shell.invoke('dialog.open', options || {}); },
    save: function (options) { return shell.invoke('dialog.save', options || {}); }
  });
  Object.freeze(shell);
})();
)JS";
}

}  // namespace vorn_platform::shell
