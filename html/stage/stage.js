// Shared by the lesson window's pages (tools strip, chat, member list,
// bulletin): the checked form of the functions the program calls, the calls
// into the program, and small text helpers.
//
// Every text the program passes is shown with textContent; no page builds
// markup or script from a text it is given (the chat's message column,
// which the program has cleaned, is the one exception, in Chat.html).
var kr = (function () {
  'use strict';

  var slice = Array.prototype.slice;

  // One console line, which the program writes into its log.
  function complain(name, args, why) {
    var shown;
    try {
      shown = JSON.stringify(slice.call(args));
    } catch (e) {
      shown = '(' + args.length + ' arguments)';
    }
    console.warn(name + ': ' + why + ', called with ' + shown);
  }

  // What one argument kind accepts. The program passes texts; a number is
  // taken as its decimal text.
  //   'n'   an unsigned decimal number (at most 10 digits)
  //   't'   any text
  //   [..]  one of the listed texts
  function check(kind, v) {
    if (typeof v === 'number' && isFinite(v)) v = String(v);
    if (typeof v !== 'string') return false;
    if (kind === 'n') return /^\d{1,10}$/.test(v);
    if (kind === 't') return true;
    if (Array.isArray(kind)) return kind.indexOf(v) >= 0;
    return false;
  }

  function matches(sig, args) {
    if (args.length !== sig.length) return false;
    for (var i = 0; i < sig.length; i++)
      if (!check(sig[i], args[i])) return false;
    return true;
  }

  // Defines window[name]. `sigs` is one signature (a list of kinds) or, made
  // with alt(), several; a call that fits none changes nothing and writes
  // one console line. The body gets the arguments as texts; with several
  // signatures, padded with empty texts to the longest and followed by the
  // index of the one that fitted.
  function fn(name, sigs, body) {
    var several = !!(sigs && sigs.alternatives);
    var list = several ? sigs.alternatives : [sigs];
    var longest = Math.max.apply(null, list.map(function (sig) { return sig.length; }));
    window[name] = function () {
      var args = slice.call(arguments);
      for (var s = 0; s < list.length; s++) {
        if (!matches(list[s], args)) continue;
        var texts = args.map(String);
        if (several) {
          while (texts.length < longest) texts.push('');
          texts.push(s);
        }
        return body.apply(null, texts);
      }
      complain(name, arguments, 'arguments do not fit');
      return undefined;
    };
  }

  function alt() {
    return { alternatives: slice.call(arguments) };
  }

  // "CB_Common" (group, sub-command, parameters ...): the program's answer
  // as a text ('' when it gave none or there is no program).
  function call() {
    var ext = window.external;
    if (!ext || typeof ext.CB_Common !== 'function') {
      complain('CB_Common', arguments, 'no program to call');
      return '';
    }
    var r = ext.CB_Common.apply(ext, slice.call(arguments));
    return typeof r === 'string' ? r : '';
  }

  // The non-empty lines of a text.
  function lines(text) {
    return String(text).split(/\r\n|\r|\n/).filter(function (l) {
      return l.trim() !== '';
    });
  }

  function byId(id) {
    return document.getElementById(id);
  }

  // A new element with its text.
  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function two(n) {
    return (n < 10 ? '0' : '') + n;
  }

  // "hh:mm:ss" of now.
  function clock() {
    var d = new Date();
    return two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
  }

  // "mm:ss", or "h:mm:ss" from an hour on.
  function duration(seconds) {
    var s = Math.max(0, Math.floor(seconds));
    var h = Math.floor(s / 3600), m = Math.floor(s / 60) % 60;
    return (h ? h + ':' + two(m) : two(m)) + ':' + two(s % 60);
  }

  // Keeps at most `max` children in `list`, dropping the oldest (first).
  function bound(list, max) {
    while (list.children.length > max) list.removeChild(list.firstElementChild);
  }

  // Adds a text to a list, one entry a line; the first entry carries `when`
  // (a time) when given. At most `max` entries stay when given.
  function addLines(list, text, when, max) {
    lines(text).forEach(function (line, i) {
      var li = el('li');
      if (when && i === 0) li.appendChild(el('span', 'when', when));
      li.appendChild(document.createTextNode(line));
      list.appendChild(li);
    });
    if (max) bound(list, max);
  }

  // The numeric fields of a "getPara" answer ("a,b,c,...").
  function fields(text) {
    return String(text).split(',').map(function (f) {
      return /^-?\d+$/.test(f) ? parseInt(f, 10) : NaN;
    });
  }

  return {
    fn: fn, alt: alt, call: call, complain: complain, lines: lines, byId: byId, el: el,
    clock: clock, duration: duration, bound: bound, addLines: addLines, fields: fields
  };
})();
