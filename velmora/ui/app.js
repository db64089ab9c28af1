// Velmora's page. It reads the application only through `poll` (about three times a
// second) and acts only through the bridge methods; everything shown comes from the
// latest snapshot. No frameworks and nothing from the network. The shared pieces
// (bridge, helpers, formatting) are in common.js, the run's result in run-result.js
// and the backup history in history.js.
'use strict';

(() => {
  const POLL_MS = 330;
  const MAX_LOG = 400;
  const {
    MB, token, call, act, $, el, setText, setHidden, setDisabled, num, svg, ICONS, LOG_KINDS,
    fmtSize, fmtDuration, fmtInt, fmtLeft, toast,
  } = window.Velmora;

  // Time left: from the transfer speed and the bytes still to read when the engine
  // reports what there is to read (items already saved count in neither), else from
  // the share done so far and the time it took.
  function estimateLeft(s, pct) {
    const st = s.stats || {};
    const speed = num(st.speed_mbps);
    const total = num(st.bytes_total);
    if (total > 0) {
      return speed > 0 ? Math.max(0, total - num(st.bytes)) / MB / speed : null;
    }
    const elapsed = num(st.elapsed);
    if (pct >= 1 && pct < 100 && elapsed >= 3) return elapsed * (100 - pct) / pct;
    return null;
  }

  // ---- activity log -----------------------------------------------------------

  const logEl = $('log');
  let lastSeq = 0;
  let followLog = true;

  logEl.addEventListener('scroll', () => {
    followLog = logEl.scrollTop + logEl.clientHeight >= logEl.scrollHeight - 24;
    setHidden($('log-follow'), followLog);
  });
  $('log-follow').addEventListener('click', () => {
    followLog = true;
    logEl.scrollTop = logEl.scrollHeight;
    setHidden($('log-follow'), true);
  });

  function appendLog(entries) {
    if (!Array.isArray(entries) || entries.length === 0) return;
    const stick = followLog;
    const frag = document.createDocumentFragment();
    for (const e of entries) {
      if (!e || typeof e.seq !== 'number' || e.seq <= lastSeq) continue;
      lastSeq = e.seq;
      const kind = LOG_KINDS.has(e.icon) ? e.icon : 'info';
      const li = el('li', 'k-' + kind);
      li.dataset.seq = String(e.seq);
      li.dataset.kind = kind;
      const ic = el('span', 'ic k-' + kind);
      ic.appendChild(svg(ICONS[kind]));
      ic.setAttribute('title', kind);
      li.append(ic, el('span', 'tx', e.text), el('span', 'sz', e.size || ''), el('span', 'ts', e.ts || ''));
      frag.appendChild(li);
    }
    const empty = logEl.querySelector('.log-empty');
    if (empty && frag.childNodes.length) empty.remove();
    logEl.appendChild(frag);
    while (logEl.children.length > MAX_LOG) logEl.firstElementChild.remove();
    if (stick) logEl.scrollTop = logEl.scrollHeight;
  }

  // ---- rendering the snapshot -------------------------------------------------

  let snap = null;
  let lastRunMode = 'photos';
  const cache = {};
  const changed = (key, value) => {
    const j = JSON.stringify(value === undefined ? null : value);
    if (cache[key] === j) return false;
    cache[key] = j;
    return true;
  };

  function renderApp(app) {
    if (!changed('app', app)) return;
    const name = (app && app.name) || 'Velmora';
    setText($('app-name'), name);
    setText($('app-version'), app && app.version ? 'v' + app.version : '');
    setText($('foot-name'), name + (app && app.version ? ' ' + app.version : ''));
    document.title = name;
    setHidden($('demo-badge'), !(app && app.demo));
  }

  // What a running backup waits for ('locked', 'unplugged') or null: the phone card
  // and the rates say so instead of showing the last figures as if they still held.
  const waitingFor = (s) => (s.running && s.stats && typeof s.stats.waiting === 'string' ? s.stats.waiting : null);
  const WAIT_CHIP = { locked: ['Locked', 'chip warn'], unplugged: ['Disconnected', 'chip err'] };

  function renderDevice(d, waiting) {
    if (!changed('device', [d, waiting])) return;
    const box = document.querySelector('.phone');
    const conn = $('phone-conn');
    if (!d) {
      box.classList.remove('connected');
      setText($('phone-name'), 'No iPhone yet');
      setText($('phone-detail'), 'Connect your iPhone with a cable and unlock it.');
      setHidden(conn, true);
      return;
    }
    box.classList.add('connected');
    setText($('phone-name'), d.name || 'iPhone');
    const parts = [];
    // The model as people know it; the phone's own product type when it is new to us.
    if (d.model && d.model !== '?') parts.push(d.model_name || d.model);
    if (d.ios && d.ios !== '?') parts.push('iOS ' + d.ios);
    setText($('phone-detail'), parts.length ? parts.join(' · ') : 'Waiting for the iPhone to trust this computer');
    const pending = d.ios === '?' && d.model === '?';  // found, but not trusted yet
    const [label, cls] = WAIT_CHIP[waiting] || (pending ? ['Trust pending', 'chip warn'] : [d.connection || 'USB', 'chip ok']);
    setText(conn, label);
    conn.className = cls;
    box.classList.toggle('connected', waiting !== 'unplugged');
    setHidden(conn, false);
  }

  const CHECK_MARK = { ok: ['M5 12l5 5 9-10'], fail: ['M7 7l10 10', 'M17 7L7 17'] };
  function renderChecks(checks, running) {
    const list = $('check-list');
    list.setAttribute('aria-busy', running ? 'true' : 'false');
    const btn = $('rerun-checks');
    setHidden(btn.querySelector('.spinner'), !running);
    setText(btn.querySelector('.label'), running ? 'Checking…' : 'Check again');
    setDisabled(btn, running);
    if (!changed('checks', [checks, running && (!checks || !checks.length)])) return;
    list.replaceChildren();
    if (!Array.isArray(checks) || checks.length === 0) {
      const li = el('li', 'checks-empty');
      if (running) li.appendChild(el('span', 'spinner'));
      li.appendChild(el('span', '', running ? 'Checking this computer and your iPhone…' : 'No checks yet.'));
      list.appendChild(li);
      return;
    }
    for (const c of checks) {
      const li = el('li', 'check ' + (c.ok ? 'ok' : 'fail'));
      const mark = el('span', 'check-mark');
      mark.appendChild(svg(c.ok ? CHECK_MARK.ok : CHECK_MARK.fail));
      const body = el('div', 'check-body');
      const name = el('div', 'check-name', c.name);
      const sr = el('span', 'sr-only', c.ok ? ' (passed)' : ' (needs attention)');
      name.appendChild(sr);
      body.appendChild(name);
      if (c.detail) body.appendChild(el('div', 'check-detail', c.detail));
      if (c.fix) {
        const fix = el('div', 'check-fix', c.fix);
        if (!c.ok && /driver/i.test(c.name || '')) {
          const help = el('button', 'btn btn-small', 'Get the device service');
          help.type = 'button';
          help.addEventListener('click', () => act('open_store'));
          fix.appendChild(el('br'));
          fix.appendChild(help);
        }
        body.appendChild(fix);
      }
      li.append(mark, body);
      li.dataset.check = c.name || '';
      list.appendChild(li);
    }
  }

  function renderDest(s) {
    const path = s.dest || '';
    const p = $('dest-path');
    setText(p, path || 'No folder chosen');
    if (p.title !== path) p.title = path;
    const free = $('dest-free');
    if (typeof s.dest_free_gb === 'number') {
      setText(free, fmtSize(s.dest_free_bytes, s.dest_free_gb) + ' free');
      const cls = 'chip ' + (s.dest_free_gb < 5 ? 'err' : s.dest_free_gb < 20 ? 'warn' : 'ok');
      if (free.className !== cls) free.className = cls;
      setHidden(free, false);
    } else {
      setHidden(free, true);
    }
  }

  // A changed option shows the user's choice until a poll that started after the
  // program stored it confirms it; older snapshots still in flight would flip it back.
  const optionWanted = {};
  let pollsStarted = 0;
  let renderedPoll = 0;
  function renderOptions(opts) {
    if (!opts) return;
    const shown = (key) => {
      const w = optionWanted[key];
      if (!w) return opts[key];
      if (w.storedAt !== null && renderedPoll > w.storedAt) { delete optionWanted[key]; return opts[key]; }
      return w.value;
    };
    for (const key of ['photo_layout', 'msg_media_layout']) {
      const value = shown(key);
      for (const input of document.querySelectorAll('input[name="' + key + '"]')) {
        const on = input.value === value;
        if (input.checked !== on) input.checked = on;
      }
    }
    for (const key of ['delete_after', 'device_backup_in_dest', 'icloud_engine']) {
      const input = document.querySelector('input[name="' + key + '"]');
      const on = shown(key) === true;
      if (input.checked !== on) input.checked = on;
    }
    // A trial with Free up on removes its items from the phone too: it says so.
    const trialText = shown('delete_after') === true ? 'Trial run: copy and free up the newest' : 'Trial run: copy the newest';
    if ($('trial-label').textContent !== trialText) $('trial-label').textContent = trialText;
  }
  async function storeOption(input) {
    const key = input.name;
    const value = input.type === 'checkbox' ? input.checked : input.value;
    const wish = { value, storedAt: null };
    optionWanted[key] = wish;
    let ok = false;
    try {
      ok = (await call('set_option', key, value)) === true;
      if (!ok) toast('warning', 'That option could not be changed.');
    } catch (e) {
      toast('error', 'Could not change the option: ' + e.message);
    }
    if (key === 'device_backup_in_dest') refreshCache();
    if (optionWanted[key] !== wish) return;  // a later change took over
    if (ok) wish.storedAt = pollsStarted;
    else delete optionWanted[key];
    if (snap) renderOptions(snap.options);
  }
  for (const input of document.querySelectorAll('#options-card input')) {
    input.addEventListener('change', () => {
      // Removing photos from the phone is asked for once more before it is switched on.
      if (input.name === 'delete_after' && input.checked) {
        input.checked = false;
        openDialog(delDialog, $('del-cancel'));
        return;
      }
      storeOption(input);
    });
  }
  const delDialog = $('delete-confirm-dialog');
  const delInput = document.querySelector('input[name="delete_after"]');
  $('del-confirm').addEventListener('click', () => {
    closeDialog(delDialog);
    delInput.checked = true;
    storeOption(delInput);
  });
  $('del-cancel').addEventListener('click', () => closeDialog(delDialog));
  delDialog.addEventListener('cancel', (ev) => { ev.preventDefault(); closeDialog(delDialog); });

  // The device-backup folder and what it holds; measured on load, when its option
  // changes and after each run (it walks the folder, so never on every poll).
  let cacheAsked = 0;
  async function refreshCache() {
    const ask = ++cacheAsked;
    let info = null;
    try { info = await call('cache_info'); } catch (_) { return; }
    if (ask !== cacheAsked || !info || typeof info.path !== 'string') return;
    const files = num(info.files);
    setText($('cache-info'), 'Device backup folder: ' + info.path + ' · ' + files.toLocaleString('en-US') +
      (files === 1 ? ' file, ' : ' files, ') + fmtSize(info.bytes, info.gb));
  }
  let cacheRunSeen = false;

  function renderRun(s, pollId) {
    const running = !!s.running;
    if (running) cacheRunSeen = true;
    else if (cacheRunSeen) { cacheRunSeen = false; refreshCache(); }
    const pct = Math.min(100, Math.max(0, num(s.pct)));
    const st = s.stats || {};
    if (running && s.mode) lastRunMode = s.mode;

    setText($('pct'), (pct >= 10 || pct === 0 ? Math.floor(pct) : pct.toFixed(1)) + '%');
    const bar = $('progress');
    bar.setAttribute('aria-valuenow', String(Math.round(pct)));
    bar.setAttribute('aria-valuetext', Math.round(pct) + ' percent');
    bar.firstElementChild.style.setProperty('width', pct + '%');
    bar.classList.toggle('running', running);
    bar.classList.toggle('done', !running && pct >= 100);
    $('pct').classList.toggle('idle', !running && pct === 0);
    setText($('status'), s.status || '');
    announceStatus(s.status || '', running);

    const itemsTotal = num(st.items_total);
    setText($('st-items'), itemsTotal > 0 ? fmtInt(st.items_done) + ' / ' + fmtInt(itemsTotal)
      : num(st.items_done) > 0 ? fmtInt(st.items_done) : '–');
    setText($('st-bytes'), num(st.bytes) > 0 ? fmtSize(st.bytes) : '–');
    setText($('st-elapsed'), running || num(st.elapsed) > 0 ? fmtDuration(st.elapsed) : '–');
    const waiting = waitingFor(s);
    setText($('st-speed'), waiting ? 'Paused' : num(st.speed_mbps) > 0 ? num(st.speed_mbps).toFixed(1) + ' MB/s' : '–');
    setText($('st-eta'), waiting ? 'Waiting' : running ? fmtLeft(estimateLeft(s, pct)) : pct >= 100 ? 'done' : '–');

    const { runResult } = window.Velmora;
    runResult.render(s);
    const chip = $('run-chip');
    const shown = runResult.chip(s);
    if (shown) {
      setText(chip, shown[0]);
      if (chip.className !== 'chip ' + shown[1]) chip.className = 'chip ' + shown[1];
      setHidden(chip, false);
    } else if (s.checks_running) {
      setText(chip, 'Checking');
      if (chip.className !== 'chip') chip.className = 'chip';
      setHidden(chip, false);
    } else {
      setText(chip, s.ready ? 'Ready' : 'Not ready');
      const cls = 'chip ' + (s.ready ? 'ok' : 'warn');
      if (chip.className !== cls) chip.className = cls;
      setHidden(chip, false);
    }

    const canStart = !!s.ready && !running && !starting && pollId > startQuietUntil;
    for (const b of document.querySelectorAll('[data-start]')) {
      setDisabled(b, !canStart);
      setHidden(b, running);
    }
    setDisabled($('trial-run'), !canStart);
    setDisabled($('trial-count'), running);
    const stop = $('stop-backup');
    if (!running) stopAsked = false;
    setHidden(stop, !running);
    setDisabled(stop, !running || stopAsked);

    let hint = '';
    if (!running && !s.ready) {
      hint = s.checks_running ? 'Checking… the backup buttons turn on when everything is ready.'
        : !s.device ? 'Connect and unlock your iPhone to start.'
        : 'Fix the items in the system check to start.';
    }
    setText($('start-hint'), hint);
  }

  // Screen readers hear the status line when a run starts or ends and then at most
  // every few seconds, not once per copied file.
  let announced = { text: '', at: 0, running: null };
  function announceStatus(text, running) {
    const now = Date.now();
    if (text === announced.text && running === announced.running) return;
    if (running && announced.running === true && now - announced.at < 8000) return;
    announced = { text, at: now, running };
    setText($('status-live'), text);
  }

  function renderLast(s) {
    const lb = s.last_backup;
    setText($('last-when'), lb && lb.when ? lb.when : 'Not yet');
    setText($('last-used'), lb && typeof lb.used_gb === 'number' ? fmtSize(lb.used_bytes, lb.used_gb) + ' in the destination' : 'No backup has finished yet.');
    const a = s.archive;
    if (!changed('archive', a)) return;
    const vols = $('archive-volumes');
    vols.replaceChildren();
    if (a && typeof a.items === 'number' && a.items > 0) {
      setText($('archive-line'), fmtInt(a.items) + (a.items === 1 ? ' item' : ' items') + ' · ' + fmtSize(a.bytes, a.gb));
      for (const v of Array.isArray(a.volumes) ? a.volumes : []) vols.appendChild(el('li', '', v));
    } else {
      setText($('archive-line'), 'No photos saved yet');
    }
  }

  // The update record; the update flow fills in its states.
  function renderUpdate(u) {
    if (!changed('update', u)) return;
    const slot = $('update-slot');
    slot.replaceChildren();
    const checkLink = $('update-check');
    setDisabled(checkLink, !!u && (u.state === 'checking' || u.state === 'downloading'));
    if (!u) return;
    const pill = el('div', 'update-pill');
    const btn = (label, method, cls) => {
      const b = el('button', 'btn btn-small ' + (cls || ''), label);
      b.type = 'button';
      b.addEventListener('click', () => act(method));
      return b;
    };
    switch (u.state) {
      case 'checking':
        pill.append(el('span', 'spinner'), el('span', '', 'Checking for updates…'));
        break;
      case 'available':
        if (u.dismissed && !u.mandatory) return;
        pill.classList.add('available');
        pill.append(el('span', '', 'Version ' + (u.version || '') + ' is available' + (num(u.size_mb) > 0 ? ' (' + fmtSize(num(u.size_mb) * MB) + ')' : '')));
        if (u.notes) { const n = el('span', 'update-notes', u.notes); n.title = u.notes; pill.appendChild(n); }
        if (u.error) pill.appendChild(el('span', 'chip err', u.error));
        pill.appendChild(btn('Download', 'update_download', 'btn-primary'));
        if (!u.mandatory) pill.appendChild(btn('Later', 'update_dismiss', 'btn-ghost'));
        break;
      case 'downloading': {
        pill.appendChild(el('span', '', 'Downloading ' + (u.version || 'update')));
        if (num(u.total_bytes) > 0 || !(num(u.received_bytes) > 0)) {
          const bar = el('div', 'mini-bar');
          bar.setAttribute('role', 'progressbar');
          bar.setAttribute('aria-label', 'Update download');
          bar.setAttribute('aria-valuenow', String(Math.round(num(u.pct))));
          const fill = el('div');
          fill.style.setProperty('width', num(u.pct) + '%');
          bar.appendChild(fill);
          pill.append(bar, el('span', 'muted', num(u.pct).toFixed(0) + '%'));
        } else {
          // No size is known: the bytes received are the progress.
          pill.appendChild(el('span', 'muted update-received', fmtSize(num(u.received_bytes)) + ' received'));
        }
        pill.appendChild(btn('Cancel', 'update_cancel', 'btn-ghost'));
        break;
      }
      case 'ready':
        pill.classList.add('available');
        pill.append(el('span', '', 'Version ' + (u.version || '') + ' is ready'), btn('Install and restart', 'update_install', 'btn-primary'));
        if (u.error) pill.appendChild(el('span', 'chip err', u.error));
        break;
      case 'error':
        pill.classList.add('error');
        pill.append(el('span', '', 'Update check failed' + (u.error ? ': ' + u.error : '')), btn('Try again', 'update_check', 'btn-ghost'));
        break;
      default:
        return;  // idle, uptodate: the footer link is enough
    }
    slot.appendChild(pill);
  }

  // The iCloud block: shown once the application reports the account. The password
  // field is emptied as soon as it has been handed over and is never kept here.
  let icloudReauth = false;  // the user asked to sign in again while signed in
  function renderIcloud(ic, opts) {
    const card = $('icloud-card');
    const running = !!(snap && snap.running);
    if (!changed('icloud', [ic, opts && opts.icloud_engine, icloudReauth, running])) return;
    // Without the tool the switch says so, and can only be turned off.
    const missing = !!ic && ic.tool_found === false;
    const engineSwitch = document.querySelector('input[name="icloud_engine"]');
    setDisabled(engineSwitch, missing && !(opts && opts.icloud_engine === true));
    setText($('opt-icloud-help'), missing
      ? 'Not available: the tool icloudpd is not installed - the iCloud block below says how to install it'
      : 'Download the iCloud photo library instead of copying over the cable');
    if (!ic) { setHidden(card, true); return; }
    setHidden(card, false);
    const stateChip = $('icloud-state');
    const body = $('icloud-body');
    const signin = ic.signin || {};
    const focused = document.activeElement && body.contains(document.activeElement) ? document.activeElement.id : null;
    const keep = {};
    for (const inp of body.querySelectorAll('input')) keep[inp.id] = inp.value;
    body.replaceChildren();
    const waitingForCode = signin.mfa_needed && !signin.done;
    const busy = !!signin.email && !signin.done;
    if (ic.tool_found === false) {
      setText(stateChip, 'Tool missing');
      stateChip.className = 'chip warn';
      const p = el('p', 'icloud-missing');
      p.id = 'icloud-missing';
      p.append('Photos from iCloud are downloaded by the free tool icloudpd, which is not installed on this computer. Install it in a terminal with ',
        el('code', '', 'sudo apt-get install pipx'), ' and then ', el('code', '', 'pipx install icloudpd'),
        '. This block changes as soon as Velmora finds it.');
      body.appendChild(p);
    } else if (ic.signed_in && !icloudReauth && !busy) {
      setText(stateChip, 'Signed in');
      stateChip.className = 'chip ok';
      body.appendChild(el('p', '', ic.email || ''));
      const row = el('div', 'row');
      const trial = el('button', 'btn btn-small', 'iCloud trial run');
      trial.type = 'button';
      trial.id = 'icloud-trial';
      trial.title = 'Download the 10 newest items from iCloud';
      trial.disabled = running;
      trial.addEventListener('click', () => act('icloud_test_run'));
      const again = el('button', 'btn btn-ghost btn-small', 'Sign in again');
      again.type = 'button';
      again.addEventListener('click', () => { icloudReauth = true; renderIcloud(ic, opts); });
      row.append(trial, again);
      body.appendChild(row);
    } else if (waitingForCode) {
      setText(stateChip, 'Code needed');
      stateChip.className = 'chip warn';
      const form = el('form', 'icloud-form');
      const lab = el('label', 'field-label', 'Enter the code shown on your Apple device');
      lab.htmlFor = 'ic-code';
      const code = el('input');
      code.id = 'ic-code'; code.inputMode = 'numeric'; code.autocomplete = 'one-time-code';
      const row = el('div', 'row');
      const ok = el('button', 'btn btn-primary btn-small', 'Verify'); ok.type = 'submit'; ok.id = 'ic-verify';
      const cancel = el('button', 'btn btn-ghost btn-small', 'Cancel'); cancel.type = 'button';
      cancel.addEventListener('click', () => act('icloud_signin_cancel'));
      row.append(ok, cancel);
      form.append(lab, code, row);
      form.addEventListener('submit', (ev) => { ev.preventDefault(); act('icloud_mfa', code.value.trim()); });
      body.appendChild(form);
    } else {
      setText(stateChip, busy ? 'Signing in…' : 'Not signed in');
      stateChip.className = 'chip';
      const form = el('form', 'icloud-form');
      const le = el('label', 'field-label', 'Apple Account e-mail'); le.htmlFor = 'ic-email';
      const email = el('input'); email.id = 'ic-email'; email.type = 'email'; email.autocomplete = 'username';
      email.value = ic.email || '';
      const lp = el('label', 'field-label', 'Password'); lp.htmlFor = 'ic-pass';
      const pass = el('input'); pass.id = 'ic-pass'; pass.type = 'password'; pass.autocomplete = 'current-password';
      const row = el('div', 'row');
      const go = el('button', 'btn btn-small', busy ? 'Signing in…' : 'Sign in'); go.type = 'submit'; go.id = 'ic-signin'; go.disabled = busy;
      row.appendChild(go);
      if (busy) {
        const cancel = el('button', 'btn btn-ghost btn-small', 'Cancel'); cancel.type = 'button';
        cancel.addEventListener('click', () => act('icloud_signin_cancel'));
        row.appendChild(cancel);
      } else if (icloudReauth) {
        const back = el('button', 'btn btn-ghost btn-small', 'Keep the current sign-in'); back.type = 'button';
        back.addEventListener('click', () => { icloudReauth = false; renderIcloud(ic, opts); });
        row.appendChild(back);
      }
      form.append(le, email, lp, pass, row);
      if (signin.done && !signin.ok && signin.error) form.appendChild(el('p', 'fd-error', signin.error));
      form.addEventListener('submit', async (ev) => {
        ev.preventDefault();
        const secret = pass.value;
        pass.value = '';
        if (await act('icloud_signin', email.value.trim(), secret)) icloudReauth = false;
      });
      body.appendChild(form);
    }
    for (const inp of body.querySelectorAll('input')) if (keep[inp.id] !== undefined && inp.type !== 'password') inp.value = keep[inp.id];
    if (focused && $(focused)) $(focused).focus();
  }

  // ---- dialogs ----------------------------------------------------------------

  // Modal dialogs give focus back to where it was when they close.
  const returnFocus = new Map();
  function openDialog(d, focusTarget) {
    if (d.open) return;
    returnFocus.set(d, document.activeElement);
    d.showModal();
    if (focusTarget) focusTarget.focus();
  }
  function closeDialog(d) {
    if (!d.open) return;
    d.close();
    const back = returnFocus.get(d);
    returnFocus.delete(d);
    if (back && back.isConnected && typeof back.focus === 'function') back.focus();
  }

  // Disk full: shown while the record is set and no run is under way.
  const dfDialog = $('disk-full-dialog');
  // After the page answered a dialog, snapshots from polls that started before the
  // answer still show the old request; they must not bring the dialog back.
  let dfBusy = false;
  let dfQuietUntil = 0;
  function renderDiskFull(s, pollId) {
    const df = s.disk_full;
    if (!df || s.running || dfBusy || folderDialog.open || pollId <= dfQuietUntil) {
      if (!df || s.running) closeDialog(dfDialog);
      return;
    }
    setText($('df-text'), 'There is no more room in ' + (df.dest || 'the destination') + '.');
    setText($('df-copied'), fmtInt(df.copied));
    setText($('df-remaining'), fmtSize(df.remaining_bytes, df.remaining_gb));
    setText($('df-free'), fmtSize(df.free_bytes, df.free_gb));
    openDialog(dfDialog, $('df-continue'));
  }
  async function dismissDiskFull() {
    closeDialog(dfDialog);
    dfBusy = true;
    try { await act('dismiss_disk_full'); } finally { dfBusy = false; dfQuietUntil = pollsStarted; }
  }
  $('df-dismiss').addEventListener('click', dismissDiskFull);
  dfDialog.addEventListener('cancel', (ev) => { ev.preventDefault(); dismissDiskFull(); });
  $('df-continue').addEventListener('click', async () => {
    // The call waits for the folder choice (the picker below in a browser); the
    // dialog comes back by itself if the chosen folder is on the same drive.
    closeDialog(dfDialog);
    dfBusy = true;
    try { await act('continue_on_new_disk', lastRunMode); } finally { dfBusy = false; dfQuietUntil = pollsStarted; }
  });

  // Folder picker, for when the application waits on the page for a folder choice.
  const folderDialog = $('folder-dialog');
  let fdPath = null;
  let fdParent = null;
  let fdAnswering = false;
  let fdQuietUntil = 0;
  let fdLoad = 0;

  async function fdOpenPath(path) {
    const mine = ++fdLoad;
    const err = $('fd-error');
    let res;
    try {
      res = await call('list_folders', path);
    } catch (e) {
      res = { error: e.message };
    }
    if (mine !== fdLoad) return;
    if (!res || res.error) {
      setText(err, (res && res.error) || 'That folder cannot be opened.');
      setHidden(err, false);
      $('fd-input').value = path || '';
      setDisabled($('fd-choose'), true);  // until a folder is listed again
      return;
    }
    setHidden(err, true);
    setDisabled($('fd-choose'), false);
    fdPath = res.path;
    fdParent = res.parent || null;
    $('fd-input').value = res.path;
    setDisabled($('fd-up'), !fdParent);
    const list = $('fd-list');
    list.replaceChildren();
    const folders = Array.isArray(res.folders) ? res.folders : [];
    if (!folders.length) list.appendChild(el('li', 'fd-empty', 'No folders inside. Choose this folder, or go up.'));
    for (const name of folders) {
      const li = el('li');
      const b = el('button');
      b.type = 'button';
      b.append(svg(ICONS.folder), el('span', 'fd-name', name));
      b.setAttribute('aria-label', 'Open folder ' + name);
      b.addEventListener('click', () => fdOpenPath(joinPath(res.path, name)));
      li.appendChild(b);
      list.appendChild(li);
    }
    list.scrollTop = 0;
  }
  function joinPath(base, name) {
    return base.endsWith('/') || base.endsWith('\\') ? base + name : base + (base.includes('\\') && !base.includes('/') ? '\\' : '/') + name;
  }
  async function fdAnswer(path) {
    if (fdAnswering) return;
    fdAnswering = true;
    closeDialog(folderDialog);
    try { await act('folder_dialog_answer', path); } finally { fdAnswering = false; fdQuietUntil = pollsStarted; }
  }
  function renderFolderDialog(s, pollId) {
    const req = pollId <= fdQuietUntil ? null : s.folder_dialog;
    if (!req) { if (folderDialog.open && !fdAnswering) closeDialog(folderDialog); return; }
    if (folderDialog.open || fdAnswering) return;
    closeDialog(dfDialog);
    fdPath = null;
    setHidden($('fd-error'), true);
    $('fd-list').replaceChildren();
    $('fd-input').value = '';
    setDisabled($('fd-choose'), true);
    openDialog(folderDialog, $('fd-input'));
    fdOpenPath(req.start || s.dest || '/');
  }
  $('fd-up').addEventListener('click', () => { if (fdParent) fdOpenPath(fdParent); });
  $('fd-go').addEventListener('click', () => fdOpenPath($('fd-input').value.trim()));
  $('fd-input').addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') { ev.preventDefault(); fdOpenPath($('fd-input').value.trim()); }
  });
  $('fd-choose').addEventListener('click', () => { if (fdPath) fdAnswer(fdPath); });
  $('fd-cancel').addEventListener('click', () => fdAnswer(null));
  folderDialog.addEventListener('cancel', (ev) => { ev.preventDefault(); fdAnswer(null); });
  $('fd-form').addEventListener('submit', (ev) => ev.preventDefault());
  $('fd-list').addEventListener('keydown', (ev) => {
    // Arrow keys move through the folders; Backspace goes up.
    const items = [...$('fd-list').querySelectorAll('button')];
    const i = items.indexOf(document.activeElement);
    if (ev.key === 'ArrowDown' && items.length) { ev.preventDefault(); items[Math.min(items.length - 1, i + 1)].focus(); }
    else if (ev.key === 'ArrowUp' && items.length) { ev.preventDefault(); items[Math.max(0, i - 1)].focus(); }
    else if (ev.key === 'Backspace' && fdParent) { ev.preventDefault(); fdOpenPath(fdParent); }
  });

  // Backup password, asked before a messages run when the phone encrypts backups,
  // and asked again (pwMode 'again') while a run waits because it was not right.
  const pwDialog = $('password-dialog');
  let pwMode = null;
  const PW_TEXTS = {
    start: ['This iPhone encrypts its backups. Enter the backup password so the messages can be read.', 'Cancel', 'Start backup'],
    again: ['That backup password is not right. Enter it again to go on with the backup, or stop the backup.', 'Stop backup', 'Try again'],
  };
  function askPassword(mode) {
    const [text, cancel, ok] = PW_TEXTS[mode === 'again' ? 'again' : 'start'];
    setText($('pw-text'), text);
    setText($('pw-cancel'), cancel);
    setText($('pw-ok'), ok);
    pwMode = mode;
    openDialog(pwDialog, $('pw-input'));
  }
  function dropPassword() {
    const again = pwMode === 'again';
    $('pw-input').value = '';
    pwMode = null;
    closeDialog(pwDialog);
    if (again) { stopAsked = true; act('stop_backup').then(poke); }
  }
  $('pw-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    const mode = pwMode;
    const pw = $('pw-input').value;
    $('pw-input').value = '';
    closeDialog(pwDialog);
    pwMode = null;
    if (mode === 'again') {
      // Polls that began before the run took the password may still ask for it.
      pwQuietUntil = Infinity;
      act('backup_password', pw).finally(() => { pwQuietUntil = pollsStarted; poke(); });
    }
    else if (mode) startBackup(mode, pw);
  });
  $('pw-cancel').addEventListener('click', dropPassword);
  pwDialog.addEventListener('cancel', (ev) => { ev.preventDefault(); dropPassword(); });
  let pwQuietUntil = 0;
  function renderPasswordAgain(s, pollId) {
    const waiting = !!s.running && s.need_password === true;
    if (waiting && !pwDialog.open && pollId > pwQuietUntil) askPassword('again');
    else if (!waiting && pwMode === 'again') { $('pw-input').value = ''; pwMode = null; closeDialog(pwDialog); }
  }

  // ---- actions ----------------------------------------------------------------

  let stopAsked = false;
  // While a start request is under way, and until a poll that began after it, the
  // start controls stay off so a double click cannot ask twice.
  let starting = false;
  let startQuietUntil = 0;
  async function startRun(method, ...args) {
    if (starting) return null;
    starting = true;
    for (const b of document.querySelectorAll('[data-start], #trial-run')) b.disabled = true;
    try {
      return await act(method, ...args);
    } finally {
      starting = false;
      startQuietUntil = pollsStarted;
      poke();
    }
  }

  async function startBackup(mode, password) {
    lastRunMode = mode;
    const ok = await startRun('start_backup', mode, password || '');
    if (ok === false) toast('info', 'The backup could not start: another one is running or the checks are not complete.');
  }

  for (const b of document.querySelectorAll('[data-start]')) {
    b.addEventListener('click', async () => {
      const mode = b.dataset.start;
      if (mode !== 'photos') {
        let encrypted = false;
        try { encrypted = (await call('check_encryption')) === true; } catch (_) { encrypted = false; }
        if (encrypted) {
          askPassword(mode);
          return;
        }
      }
      startBackup(mode, '');
    });
  }
  $('stop-backup').addEventListener('click', async () => {
    stopAsked = true;
    setDisabled($('stop-backup'), true);
    await act('stop_backup');
    poke();
  });
  // Closing the page (a browser tab in headless mode) while a run is under way is
  // asked about first: the run would go on with nothing left to show it.
  window.addEventListener('beforeunload', (ev) => {
    if (snap && snap.running) { ev.preventDefault(); ev.returnValue = ''; }
  });
  $('trial-run').addEventListener('click', async () => {
    const n = Math.max(1, Math.min(9999, parseInt($('trial-count').value, 10) || 10));
    $('trial-count').value = String(n);
    lastRunMode = 'photos';
    const ok = await startRun('usb_test_run', n);
    if (ok === false) toast('info', 'The trial run could not start: another run is under way or the checks are not complete.');
  });
  $('rerun-checks').addEventListener('click', async () => { await act('rerun_checks'); poke(); });
  // The call returns once the user chose (or cancelled) in the folder dialog.
  let browsing = false;
  $('browse-dest').addEventListener('click', async () => {
    if (browsing) return;
    browsing = true;
    $('browse-dest').setAttribute('aria-busy', 'true');
    try { await act('browse_dest'); } finally {
      browsing = false;
      $('browse-dest').removeAttribute('aria-busy');
      poke();
    }
  });
  $('open-dest').addEventListener('click', () => window.Velmora.open('open_dest'));
  $('open-cache').addEventListener('click', () => window.Velmora.open('open_cache'));
  $('open-log').addEventListener('click', () => window.Velmora.open('open_full_log'));
  $('open-messages').addEventListener('click', () => window.Velmora.open('open_messages'));
  $('update-check').addEventListener('click', () => { act('update_check'); poke(); });

  // ---- the poll loop ----------------------------------------------------------

  let pollTimer = null;
  let failures = 0;

  function render(s, pollId) {
    renderApp(s.app);
    renderDevice(s.device || null, waitingFor(s));
    window.Velmora.phones.render(s);
    renderChecks(s.checks, !!s.checks_running);
    renderDest(s);
    renderOptions(s.options);
    renderRun(s, pollId);
    renderLast(s);
    window.Velmora.history.render(s);
    renderUpdate(s.update || null);
    renderIcloud(s.icloud || null, s.options);
    renderFolderDialog(s, pollId);
    renderDiskFull(s, pollId);
    renderPasswordAgain(s, pollId);
  }

  async function pollOnce() {
    pollTimer = null;
    const pollId = ++pollsStarted;
    try {
      const s = await call('poll', lastSeq);
      renderedPoll = Math.max(renderedPoll, pollId);
      failures = 0;
      setHidden($('conn-banner'), true);
      snap = s;
      appendLog(s.log_new);
      for (const t of Array.isArray(s.toasts_new) ? s.toasts_new : []) toast(t.type, t.msg);
      render(s, pollId);
      document.body.dataset.ready = '1';
    } catch (e) {
      failures += 1;
      if (failures >= 2 || e.status === 403) {
        const banner = $('conn-banner');
        setText(banner, e.status === 403
          ? 'This page is not connected to Velmora. Open it from the address Velmora showed when it started.'
          : 'Lost contact with Velmora. Retrying…');
        setHidden(banner, false);
      }
    }
    if (pollTimer === null) pollTimer = setTimeout(pollOnce, failures ? Math.min(3000, POLL_MS * (failures + 1)) : POLL_MS);
  }

  // After an action, look again soon instead of waiting for the next tick.
  function poke() {
    if (pollTimer !== null) {
      clearTimeout(pollTimer);
      pollTimer = setTimeout(pollOnce, 60);
    }
  }

  const empty = el('li', 'log-empty', 'Nothing yet. What Velmora does will show here.');
  logEl.appendChild(empty);

  if (!token) {
    const banner = $('conn-banner');
    setText(banner, 'This page is not connected to Velmora. Open it from the address Velmora showed when it started.');
    setHidden(banner, false);
  }
  pollOnce();
  if (token) { refreshCache(); window.Velmora.history.refresh(); }
})();
