function (config) {
  // Another host (a redirect, an error page) has nothing to say yet.
  if (location.hostname.toLowerCase() !== config.host) return JSON.stringify(null);

  var html = document.documentElement ? document.documentElement.outerHTML.toLowerCase() : '';
  var marks = ['cf-turnstile', 'captcha-element', 'challenge-platform', '人机验证', 'verify you are human',
               'just a moment'];
  if (config.challengeHost) marks.push(config.challengeHost.toLowerCase());
  for (var m = 0; m < marks.length; m++) {
    if (html.indexOf(marks[m]) >= 0) return JSON.stringify({challenge: true});
  }

  function text(element) {
    return element && element.textContent ? element.textContent.trim() : '';
  }
  function all(selector, root) {
    return Array.prototype.slice.call((root || document).querySelectorAll(selector));
  }
  function distinct(list) {
    return list.filter(function (value, index) { return list.indexOf(value) === index; });
  }
  function answer(addresses, types, scores) {
    if (addresses.length !== 1 || types.length !== 1 || scores.length !== 1) return JSON.stringify(null);
    return JSON.stringify({ip: addresses[0], type: types[0], score: scores[0]});
  }

  if (config.kind === 'ping0') {
    var addresses = all('h1').map(text).filter(function (t) { return /^[0-9A-Fa-f:.]+$/.test(t); });
    var canonical = document.querySelector('link[rel="canonical"]');
    var href = canonical ? canonical.getAttribute('href') || '' : '';
    var prefix = config.origin + '/ip/';
    if (href.indexOf(prefix) === 0) {
      try {
        addresses.push(decodeURIComponent(href.slice(prefix.length)));
      } catch (e) {
        // A malformed escape adds no candidate.
      }
    }
    return answer(distinct(addresses), all('.line-iptype .label').map(text),
                  all('.line-risk .riskcurrent .value').map(text));
  }

  if (config.kind === 'ippure') {
    function keys(label) {
      return all('.info-key').filter(function (k) { return text(k) === label; });
    }
    var ips = [], types = [], scores = [];
    keys('IP').forEach(function (k) {
      all('.info-value', k.parentElement).forEach(function (v) { ips.push(text(v)); });
    });
    keys('IP属性').forEach(function (k) {
      all('.ip-attr', k.parentElement).forEach(function (v) { types.push(text(v)); });
    });
    keys('IPPure系数').forEach(function (k) {
      var grand = k.parentElement ? k.parentElement.parentElement : null;
      if (grand) all('.colormap-indicator-value', grand).forEach(function (v) { scores.push(text(v)); });
    });
    return answer(ips, types, scores);
  }
  return JSON.stringify(null);
}
