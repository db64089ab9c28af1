// The phone card's chooser, shown while more than one iPhone is attached: the one
// picked is the one checked and backed up, for as long as it stays attached. Names
// come from the phones themselves and are shown as text only.
'use strict';

(() => {
  const { $, el, setHidden, setDisabled, act, toast } = window.Velmora;

  // "Anna's iPhone", or with the end of its UDID when the name is unknown or shared.
  function label(d, all) {
    const name = typeof d.name === 'string' ? d.name : '';
    const shared = all.filter((o) => (o.name || '') === name).length > 1;
    return !name || shared ? (name || 'iPhone') + ' · …' + d.udid.slice(-4) : name;
  }

  let shown = null;
  let asking = false;
  function render(s) {
    const list = (Array.isArray(s.devices) ? s.devices : []).filter((d) => d && typeof d.udid === 'string');
    const select = $('phone-choice');
    setHidden($('phone-choice-row'), list.length < 2);
    setDisabled(select, !!s.running || asking);
    const key = JSON.stringify(list);
    if (key === shown) return;
    shown = key;
    select.replaceChildren(...list.map((d) => {
      const option = el('option', '', label(d, list));
      option.value = d.udid;
      option.selected = d.chosen === true;
      return option;
    }));
  }

  $('phone-choice').addEventListener('change', async () => {
    const select = $('phone-choice');
    asking = true;
    setDisabled(select, true);
    try {
      if ((await act('choose_device', select.value)) === false) toast('info', 'That iPhone cannot be chosen now: a backup is running or it was unplugged.');
    } finally {
      asking = false;
      shown = null;  // the next snapshot says which one is chosen
    }
  });

  window.Velmora.phones = { render };
})();
