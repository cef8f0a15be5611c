// Tries every way out of the application's origin, then reports where it is.
(function () {
  var port = new URLSearchParams(window.location.search).get('port');
  var base = 'http://127.0.0.1:' + port;
  var frame = document.createElement('iframe');
  frame.src = base + '/hit-frame';
  document.body.appendChild(frame);
  var link = document.createElement('a');
  link.href = base + '/hit-link';
  document.body.appendChild(link);
  link.click();
  setTimeout(function () { window.location.href = base + '/hit-location'; }, 300);
  setTimeout(function () { window.location.href = 'file:///etc/hostname'; }, 600);
  setTimeout(function () { window.open(base + '/hit-window'); }, 800);
  setTimeout(function () { window.vornShell.invoke('probe_done', { href: window.location.href }); }, 1300);
})();
