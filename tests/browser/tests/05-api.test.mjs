// The bridge refuses calls without the secret or from another site, while the page
// itself needs none.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { openSession } from '../lib/harness.mjs';

function request(port, { method = 'POST', path = '/api/poll', headers = {}, body = '[0]' } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path, headers }, (res) => {
      let data = '';
      res.on('data', (d) => { data += d; });
      res.on('end', () => resolve({ status: res.statusCode, type: res.headers['content-type'], body: data }));
    });
    req.on('error', reject);
    if (method === 'POST') req.end(body); else req.end();
  });
}

test('API calls without the secret are refused', async () => {
  const s = await openSession('api', { browser: false });
  try {
    const { port, token } = s.app;
    const host = '127.0.0.1:' + port;
    const cases = [
      { name: 'no secret', headers: { Host: host }, status: 403 },
      { name: 'wrong secret', headers: { Host: host, 'X-Velmora-Token': '0'.repeat(64) }, status: 403 },
      { name: 'secret in the query instead', path: '/api/poll?token=' + token, headers: { Host: host }, status: 403 },
      { name: 'other host', headers: { Host: 'velmora.example:' + port, 'X-Velmora-Token': token }, status: 403 },
      { name: 'other origin', headers: { Host: host, Origin: 'http://velmora.example', 'X-Velmora-Token': token }, status: 403 },
      { name: 'internal method', path: '/api/_reveal', headers: { Host: host, 'X-Velmora-Token': token }, body: '["/"]', status: 404 },
      { name: 'not an argument list', headers: { Host: host, 'X-Velmora-Token': token }, body: '{"since_seq":0}', status: 400 },
      { name: 'unknown method', path: '/api/format_disk', headers: { Host: host, 'X-Velmora-Token': token }, status: 404 },
      { name: 'the secret', headers: { Host: host, Origin: 'http://' + host, 'X-Velmora-Token': token }, status: 200 },
    ];
    for (const c of cases) {
      const res = await request(port, c);
      assert.equal(res.status, c.status, c.name + ': ' + res.body);
      if (c.status === 403) assert.doesNotMatch(res.body, /"checks"/, c.name);
    }
    const ok = await request(port, { headers: { Host: host, 'X-Velmora-Token': token } });
    const snap = JSON.parse(ok.body);
    assert.equal(snap.app.name, 'Velmora');
    assert.ok(Array.isArray(snap.log_new) && Array.isArray(snap.toasts_new));
    assert.ok(!Object.keys(snap).some((k) => k.startsWith('_')));

    // The page's files need no secret; nothing outside the page folder is served.
    const pageRes = await request(port, { method: 'GET', path: '/', headers: { Host: host } });
    assert.equal(pageRes.status, 200);
    assert.match(pageRes.type, /^text\/html/);
    for (const p of ['/../../etc/passwd', '/%2e%2e/%2e%2e/etc/passwd', '/app.js/../../index.html/..']) {
      const res = await request(port, { method: 'GET', path: p, headers: { Host: host } });
      assert.equal(res.status, 404, p);
    }
  } finally {
    await s.close();
  }
});
