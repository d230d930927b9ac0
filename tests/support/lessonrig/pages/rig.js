// The lesson rig's scripted pages. Each function the program may call on
// a page (data-functions) is a recorder: every call, with its arguments as
// texts, is kept in krRig.calls (a test in the same process reads it from
// the view) and sent to the fake web service's call log (data-base, else
// the page's own origin). The page polls the service for commands and
// carries them out as the user's clicks would: "app:..." is navigated to,
// "cb:group|a|b" calls window.external.CB_Common('group', 'a', 'b').
// Nothing is asked of the program or the service before the page has
// loaded: a request made while a local page is still loading may be
// refused by the engine, and the program counts a panel only once its load
// has finished.
(function () {
  var me = document.currentScript;
  var attr = function (n) { return (me && me.getAttribute(n)) || ''; };
  var base = attr('data-base') || location.origin;
  var page = attr('data-page') || 'page';
  var rig = window.krRig = { calls: [], page: page, who: '', answers: {} };
  var enc = encodeURIComponent;
  var loaded = false;
  var waiting = [];

  // The user the program is logged in as, asked once, after the load.
  function who() {
    if (!rig.who) {
      try { rig.who = String(window.external.CB_Common('portal', 'getPara')).split(',')[0]; } catch (e) {}
    }
    return rig.who || '0';
  }
  function get(query, done) {
    if (!loaded) {
      waiting.push(function () { get(typeof query === 'function' ? query() : query, done); });
      return;
    }
    if (typeof query === 'function') query = query();
    var x = new XMLHttpRequest();
    x.open('GET', base + '/pc/index.php?' + query, true);
    x.onload = function () {
      var r = null;
      try { r = JSON.parse(x.responseText); } catch (e) {}
      if (done) done(r);
    };
    x.onerror = function () { if (done) done(null); };
    x.send();
  }
  function text(v) {
    if (v === undefined || v === null) return '';
    if (v && typeof v.toArray === 'function') return JSON.stringify(v.toArray());
    return typeof v === 'object' ? JSON.stringify(v) : String(v);
  }
  rig.get = get;
  // The record goes out one call at a time, so that the log keeps the
  // order in which the calls were made.
  var outbox = [];
  var sending = false;
  function sendNext() {
    if (sending || !outbox.length) return;
    sending = true;
    get(outbox.shift(), function () {
      sending = false;
      sendNext();
    });
  }
  rig.record = function (fn, args) {
    var a = Array.prototype.map.call(args || [], text);
    rig.calls.push({ fn: fn, args: a });
    outbox.push(function () {
      return 'a=rigCall&who=' + enc(who()) + '&page=' + enc(page) + '&fn=' + enc(fn) + '&args=' + enc(JSON.stringify(a));
    });
    sendNext();
  };
  attr('data-functions').split(/\s+/).forEach(function (n) {
    if (!n) return;
    window[n] = function () {
      rig.record(n, arguments);
      var h = rig.answers[n];
      return h ? h.apply(window, arguments) : undefined;
    };
  });
  rig.run = function (cmd) {
    if (!cmd) return;
    if (cmd.indexOf('app:') === 0) {
      location.href = cmd;
    } else if (cmd.indexOf('cb:') === 0) {
      var p = cmd.substring(3).split('|');
      window.external.CB_Common.apply(window.external, p);
    } else if (cmd.indexOf('answer:') === 0) {
      // answer:<fn>|<JSON>: what the page's function <fn> returns from now on.
      var bar = cmd.indexOf('|');
      var value = JSON.parse(cmd.substring(bar + 1));
      rig.answers[cmd.substring(7, bar)] = function () { return value; };
    }
  };
  function poll() {
    get('a=rigNext&who=' + enc(who()) + '&page=' + enc(page), function (r) {
      if (r && r.cmd) rig.run(r.cmd);
      setTimeout(poll, r ? 150 : 500);
    });
  }
  function start() {
    setTimeout(function () {
      loaded = true;
      waiting.splice(0).forEach(function (f) { f(); });
      poll();
    }, 0);
  }
  if (document.readyState === 'complete') start();
  else window.addEventListener('load', start);
})();
