// The backup card's account of the last run, kept until the next run starts: how it
// ended, what it saved, where (Open folder), what failed and why, and how many items
// are backed up only on other drives (with a run that copies them here too); and,
// while a trial run is under way, the notice that it is a trial.
'use strict';

(() => {
  const { $, el, setText, setHidden, act, num, fmtInt, toast } = window.Velmora;
  const SHOWN_PROBLEMS = 5;

  // The card's chip for an ended run; null leaves the chip to readiness.
  const ENDED_CHIP = {
    incomplete: ['Incomplete', 'warn'], stopped: ['Stopped', 'warn'],
    disk_full: ['Disk full', 'err'], failed: ['Failed', 'err'],
  };

  const trialCount = (v) => (typeof v === 'number' && v > 0 ? v : 0);
  const newest = (n) => 'newest ' + fmtInt(n) + (n === 1 ? ' photo or video' : ' photos and videos');

  // The outcome the card shows for this snapshot: none while a run is under way.
  const shownOutcome = (s) => (!s.running && s.outcome && typeof s.outcome.text === 'string' ? s.outcome : null);

  // [text, chip class] for the card's chip, or null.
  function chip(s) {
    if (s.running) {
      const st = s.stats || {};
      // A run of one kind is in that phase from its start, whether or not it says so.
      const current = st.phase || (s.mode === 'photos' || s.mode === 'messages' ? s.mode : null);
      const phase = current === 'messages' ? 'Messages' : current === 'photos' ? 'Photos' : 'Starting';
      return [(trialCount(s.trial) ? 'Trial · ' : '') + phase + (s.mode === 'both' ? ' · photos and messages' : ''), 'live'];
    }
    const o = shownOutcome(s);
    if (!o) return null;
    if (ENDED_CHIP[o.kind]) return ENDED_CHIP[o.kind];
    return trialCount(o.trial) ? ['Trial run done', 'ok'] : null;
  }

  let shown = null;
  function render(s) {
    const trialNow = s.running ? trialCount(s.trial) : 0;
    const banner = $('trial-banner');
    setText(banner, trialNow ? 'Trial run: only the ' + newest(trialNow) + ' are copied. A full backup copies the rest.' : '');
    setHidden(banner, !trialNow);

    const o = shownOutcome(s);
    setHidden($('outcome-block'), !o);
    const key = JSON.stringify(o);
    if (key === shown) return;
    shown = key;
    if (!o) return;
    $('outcome-block').className = 'outcome-block k-' + o.kind;
    const trial = trialCount(o.trial);
    setText($('outcome-trial'), trial ? 'Trial run · ' + newest(trial) : '');
    setHidden($('outcome-trial'), !trial);
    // A failure in the user's words; its kind's name is for the activity log.
    setText($('outcome'), o.kind === 'failed' && o.why ? 'Backup failed: ' + o.why : o.text);
    setText($('outcome-done'), o.done || '');
    setHidden($('outcome-done'), !o.done);

    const list = $('outcome-problems');
    list.replaceChildren();
    const problems = Array.isArray(o.problems) ? o.problems.filter((p) => typeof p === 'string') : [];
    for (const p of problems.slice(0, SHOWN_PROBLEMS)) list.appendChild(el('li', '', p));
    const more = Math.max(num(o.failed), problems.length) - Math.min(problems.length, SHOWN_PROBLEMS);
    if (more > 0) list.appendChild(el('li', 'more', 'and ' + fmtInt(more) + ' more - see the activity log'));
    setHidden(list, !list.children.length);

    const elsewhere = num(o.elsewhere);
    setText($('outcome-elsewhere-text'), elsewhere > 0 ? (elsewhere === 1
      ? '1 item is backed up only on another drive, not in this destination.'
      : fmtInt(elsewhere) + ' items are backed up only on other drives, not in this destination.') : '');
    setHidden($('outcome-elsewhere'), elsewhere <= 0);
    setHidden($('outcome-open'), typeof o.folder !== 'string' || !o.folder);
  }

  $('outcome-copy-here').addEventListener('click', async (e) => {
    const button = e.currentTarget;
    button.disabled = true;
    try {
      if ((await act('copy_here_too')) === false)
        toast('info', 'The copy could not start: another backup is running or the checks are not complete.');
    } finally {
      button.disabled = false;
    }
  });

  $('outcome-open').addEventListener('click', () => window.Velmora.open('open_run_folder'));

  window.Velmora.runResult = { render, chip };
})();
