// The backup history card: the newest runs, newest first, as the application keeps
// them in its data folder. Fetched when the page opens and whenever a run has ended
// (never on every poll).
'use strict';

(() => {
  const { $, el, setText, setHidden, call, fmtSize, fmtDuration, fmtInt } = window.Velmora;

  const MODE = { photos: 'Photos', messages: 'Messages', both: 'Photos and messages' };
  const RESULT = {
    success: ['Done', 'ok'], incomplete: ['Incomplete', 'warn'], stopped: ['Stopped', 'warn'],
    disk_full: ['Disk full', 'err'], failed: ['Failed', 'err'], cut_off: ['Cut off', 'warn'],
  };
  const count = (n, one, many) => fmtInt(n) + ' ' + (n === 1 ? one : many);

  function row(run) {
    const tr = el('tr');
    tr.dataset.outcome = run.outcome || '';
    const trial = typeof run.trial === 'number' && run.trial > 0;
    if (trial) tr.dataset.trial = '1';

    const what = el('td');
    what.append(el('span', '', (MODE[run.mode] || run.mode || '') + (run.engine === 'icloud' ? ' · iCloud' : '')));
    if (trial) {
      const tag = el('span', 'tag', 'Trial · ' + fmtInt(run.trial));
      tag.title = 'Trial run: only the newest ' + count(run.trial, 'item', 'items');
      what.append(' ', tag);
    }
    const items = [];
    if (typeof run.items === 'number') items.push(fmtInt(run.items));
    if (typeof run.messages === 'number') items.push(count(run.messages, 'message', 'messages'));
    const result = RESULT[run.outcome] || [run.outcome || '?', ''];
    const chip = el('span', 'chip ' + result[1], result[0]);
    const resultCell = el('td', 'h-result');
    resultCell.append(chip);
    if (run.outcome !== 'success' && run.text) resultCell.append(el('div', 'h-why', run.text));
    tr.title = [run.done, run.text].filter(Boolean).join(' - ');

    tr.append(
      el('td', 'h-when', run.when || ''),
      el('td', 'h-phone', run.phone || (run.engine === 'icloud' ? 'iCloud' : 'No iPhone')),
      what,
      el('td', 'num', items.length ? items.join(' · ') : '–'),
      el('td', 'num', typeof run.bytes === 'number' ? fmtSize(run.bytes) : '–'),
      el('td', 'num', fmtDuration(run.duration)),
      resultCell,
    );
    return tr;
  }

  let asked = 0;
  async function refresh() {
    const ask = ++asked;
    let runs;
    try { runs = await call('backup_history'); } catch (_) { return; }
    if (ask !== asked || !Array.isArray(runs)) return;
    const body = $('history-rows');
    body.replaceChildren(...runs.filter((r) => r && typeof r === 'object').map(row));
    setHidden($('history-table'), !body.children.length);
    setHidden($('history-empty'), body.children.length > 0);
    setText($('history-count'), runs.length ? count(runs.length, 'run', 'runs') : '');
  }

  // Fetched again once a run has ended: the page saw it run, or a new ending arrived
  // (a short run may start and end between two polls).
  let runSeen = false;
  let lastOutcome;
  function render(s) {
    const outcome = JSON.stringify(s.outcome || null);
    const changed = lastOutcome !== undefined && outcome !== lastOutcome;
    lastOutcome = outcome;
    if (s.running) { runSeen = true; return; }
    if (runSeen || changed) { runSeen = false; refresh(); }
  }

  window.Velmora.history = { refresh, render };
})();
