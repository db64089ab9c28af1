// Shared pieces of Velmora's page, loaded before the scripts that use them: the
// bridge to the application, small DOM helpers, toasts, and the one place where the
// page formats sizes, durations and counts. Everything is on window.Velmora.
'use strict';

window.Velmora = (() => {
  const MB = 1048576;
  const GB = 1073741824;

  // ---- the bridge -------------------------------------------------------------

  // The launch secret arrives in the fragment once; take it out of the address bar
  // so it is not copied, bookmarked or shown, and keep it for this tab's life in
  // sessionStorage, so a reload still reaches the application (the storage belongs
  // to this tab alone and ends with it). A new launch's address replaces it.
  const TOKEN_KEY = 'velmora-token';
  const token = (() => {
    const m = /(?:^#|&)token=([0-9A-Za-z]+)/.exec(location.hash);
    if (m) history.replaceState(null, '', location.pathname + location.search);
    let kept = '';
    try {
      if (m) sessionStorage.setItem(TOKEN_KEY, m[1]);
      else kept = sessionStorage.getItem(TOKEN_KEY) || '';
    } catch (_) { /* storage turned off: this load only */ }
    return m ? m[1] : (/^[0-9A-Za-z]+$/.test(kept) ? kept : '');
  })();

  class BridgeError extends Error {
    constructor(message, status) { super(message); this.status = status; }
  }

  async function call(method, ...args) {
    const res = await fetch('/api/' + method, {
      method: 'POST',
      headers: { 'X-Velmora-Token': token, 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
      cache: 'no-store',
    });
    let body = null;
    try { body = await res.json(); } catch (_) { /* empty or not JSON */ }
    if (!res.ok) {
      const text = body && typeof body.error === 'string' ? body.error : 'HTTP ' + res.status;
      throw new BridgeError(text, res.status);
    }
    return body;
  }

  // A call made for the user: failures become an error toast instead of vanishing.
  async function act(method, ...args) {
    try {
      return await call(method, ...args);
    } catch (e) {
      toast('error', e.status === 404 ? 'This action is not available in this version.' : 'Could not ' + method.replace(/_/g, ' ') + ': ' + e.message);
      return null;
    }
  }

  // An Open button. The application opened the thing on the desktop, or (headless)
  // names an address of its own for a new tab, or says in one message why not.
  // The tab gets no handle on this page; the secret in its address is traded for a
  // cookie and dropped from the address at once.
  async function open(method) {
    const r = await act(method);
    if (!r || typeof r !== 'object') return;  // act has said why
    if (r.result === 'url' && typeof r.url === 'string' && r.url.startsWith('/files/')) {
      // Without 'noopener', so that a tab the browser blocked can be told apart (null);
      // the new tab gets no handle on this page all the same.
      const tab = window.open(r.url + '?token=' + encodeURIComponent(token), '_blank');
      if (tab) tab.opener = null;
      else toast('info', 'The browser did not open a new tab. Allow pop-ups for this page, then click again.');
    } else if (typeof r.message === 'string' && r.message) {
      toast(r.result === 'failed' ? 'error' : 'info', r.message);
    }
  }

  // ---- small helpers ----------------------------------------------------------

  const $ = (id) => document.getElementById(id);
  const el = (tag, cls, text) => {
    const n = document.createElement(tag);
    if (cls) n.className = cls;
    if (text !== undefined && text !== null) n.textContent = String(text);
    return n;
  };
  const setText = (node, text) => {
    const t = text === undefined || text === null ? '' : String(text);
    if (node.textContent !== t) node.textContent = t;
  };
  const setHidden = (node, hidden) => { if (node.hidden !== !!hidden) node.hidden = !!hidden; };
  const setDisabled = (node, disabled) => { if (node.disabled !== !!disabled) node.disabled = !!disabled; };
  const num = (v) => (typeof v === 'number' && isFinite(v) ? v : 0);

  const SVG_NS = 'http://www.w3.org/2000/svg';
  function svg(paths, viewBox = '0 0 24 24') {
    const s = document.createElementNS(SVG_NS, 'svg');
    s.setAttribute('viewBox', viewBox);
    s.setAttribute('aria-hidden', 'true');
    for (const d of paths) {
      const p = document.createElementNS(SVG_NS, 'path');
      p.setAttribute('d', d);
      s.appendChild(p);
    }
    return s;
  }

  const ICONS = {
    phase: ['M4 6h16', 'M4 12h10', 'M4 18h6'],
    done: ['M20 6L9 17l-5-5'],
    copy: ['M12 4v12', 'M7 11l5 5 5-5', 'M5 20h14'],
    spin: ['M21 12a9 9 0 1 1-3-6.7', 'M21 4v5h-5'],
    warn: ['M12 3l9.5 17h-19z', 'M12 10v4', 'M12 17.5v.01'],
    info: ['M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18z', 'M12 11v6', 'M12 7.5v.01'],
    trash: ['M4 7h16', 'M9 7V4h6v3', 'M6 7l1 13h10l1-13'],
    ok: ['M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18z', 'M8 12l3 3 5-6'],
    x: ['M6 6l12 12', 'M18 6L6 18'],
    folder: ['M3 6.5A1.5 1.5 0 0 1 4.5 5H9l2 2h8.5A1.5 1.5 0 0 1 21 8.5v9a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 17.5z'],
  };
  const LOG_KINDS = new Set(['phase', 'done', 'copy', 'spin', 'warn', 'info', 'trash', 'ok']);
  const TOAST_ICON = { success: 'done', ok: 'ok', warning: 'warn', error: 'warn', info: 'info' };

  // ---- numbers ----------------------------------------------------------------

  // `value` with `decimals` digits, rounded to nearest with an exact tie to the even
  // digit, as the application rounds (toFixed alone takes ties up).
  function fixed(value, decimals) {
    const scale = 10 ** decimals;
    const scaled = value * scale;
    let n = Math.round(scaled);
    if (Math.abs(scaled % 1) === 0.5 && n % 2 !== 0) n -= 1;
    return (n / scale).toFixed(decimals);
  }

  // A size in the unit that fits it: "512 bytes", "4.5 KB", "215 MB", "1.3 GB"
  // (KB = 1024 bytes, MB = 2^20, GB = 2^30), one decimal below 100 of the unit. For a
  // record that carries only a GB figure, pass null and the figure as `gb`. The
  // application's texts use the same rule (format::size_text).
  function fmtSize(bytes, gb) {
    const raw = typeof bytes === 'number' && isFinite(bytes) ? bytes : num(gb) * GB;
    const b = Math.max(0, Math.round(raw));
    if (b < 1024) return b + (b === 1 ? ' byte' : ' bytes');
    const units = ['KB', 'MB', 'GB'];
    let v = b / 1024;
    for (let u = 0; ; u++, v /= 1024) {
      let text = fixed(v, 1);
      if (parseFloat(text) >= 100) text = fixed(v, 0);
      if (u + 1 < units.length && parseFloat(fixed(v, 0)) >= 1024) continue;
      return text + ' ' + units[u];
    }
  }

  function fmtDuration(seconds) {
    let s = Math.max(0, Math.round(num(seconds)));
    const h = Math.floor(s / 3600); s -= h * 3600;
    const m = Math.floor(s / 60); s -= m * 60;
    if (h > 0) return h + ':' + String(m).padStart(2, '0') + ':' + String(s).padStart(2, '0');
    return m + ':' + String(s).padStart(2, '0');
  }
  function fmtLeft(seconds) {
    if (seconds === null || !isFinite(seconds)) return '–';
    if (seconds < 60) return '< 1 min';
    const m = Math.round(seconds / 60);
    if (m < 60) return m + ' min';
    return Math.floor(m / 60) + ' h ' + String(m % 60).padStart(2, '0') + ' min';
  }
  const fmtInt = (n) => num(n).toLocaleString('en-US');

  // ---- toasts -----------------------------------------------------------------

  function toast(type, msg) {
    const kind = ['success', 'warning', 'error', 'info', 'ok'].includes(type) ? type : 'info';
    const box = el('div', 'toast t-' + kind);
    // The stack is a polite live region; errors are also said at once.
    if (kind === 'error') {
      const urgent = $('toasts-urgent');
      urgent.textContent = '';
      setTimeout(() => { urgent.textContent = msg; }, 50);
    }
    const ic = el('span', 'tic');
    ic.appendChild(svg(ICONS[TOAST_ICON[kind]]));
    const text = el('div', 'tmsg', msg);
    const close = el('button', 'tclose');
    close.type = 'button';
    close.setAttribute('aria-label', 'Dismiss');
    close.appendChild(svg(ICONS.x));
    box.append(ic, text, close);
    const remove = () => {
      if (!box.isConnected) return;
      box.classList.add('leaving');
      setTimeout(() => box.remove(), 260);
    };
    close.addEventListener('click', remove);
    let timer = setTimeout(remove, kind === 'error' ? 12000 : 7000);
    box.addEventListener('mouseenter', () => clearTimeout(timer));
    box.addEventListener('mouseleave', () => { timer = setTimeout(remove, 4000); });
    const stack = $('toasts');
    stack.appendChild(box);
    while (stack.children.length > 5) stack.firstElementChild.remove();
  }

  return {
    MB, GB, token, BridgeError, call, act, open, $, el, setText, setHidden, setDisabled, num, svg, ICONS, LOG_KINDS,
    fmtSize, fmtDuration, fmtLeft, fmtInt, toast,
  };
})();
