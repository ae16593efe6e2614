// Only its user gets in: the page as other browsers, other sites and other names on this machine
// see it, through the real one-time address with every check on, the attack on a session that other
// local servers could borrow among them; and names that hold markup shown as the text they are.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, test } from 'node:test';

import { PlinthmarkUI, cleanUp, launchBrowser, makePhoto, openPage, scratchFolder, serve } from './harness.mjs';

after(cleanUp);

test('another browser, another name and another site get nothing of the page, and are told why', async () => {
  const ui = await PlinthmarkUI.start([]);
  const mine = await launchBrowser();
  const page = await openPage(mine, ui);
  const port = new URL(ui.origin).port;

  // Another browser gets the page's files, which hold nothing, and the page tells it why it is kept
  // out; the same with the address that was used already.
  const other = await launchBrowser(['--host-resolver-rules=MAP rebound.test 127.0.0.1']);
  const stranger = await other.newPage();
  await stranger.goto(`${ui.origin}/`);
  await stranger.getByText('It was not opened through a one-time address').waitFor();
  assert.equal(await stranger.locator('button:enabled, input:enabled, select:enabled').count(), 0);
  const spent = await other.newPage();
  await spent.goto(ui.opener);
  await spent.getByText('has been used already').waitFor();
  assert.equal(await spent.locator('.panel').count(), 0);

  // A name of another site that resolves to this machine (DNS rebinding) is refused whatever it carries.
  const response = await stranger.goto(`http://rebound.test:${port}/`);
  assert.equal(response.status(), 403);
  await stranger.getByText('The request named another host').waitFor();

  // The attack on the session: the user visits another server on this machine (another port, so
  // the same site to the browser). Everything its page can send or read is recorded, and it tries
  // the page's calls itself.
  const session = await page.evaluate(() => sessionStorage.getItem('plinthmark-session'));
  assert.match(session, /^[0-9a-f]{64}$/);
  const before = await page.getByLabel('Base URL', { exact: true }).inputValue();
  const seen = [];
  const evil = await serve((request, reply) => {
    seen.push(JSON.stringify(request.headers) + request.url);
    if (request.url !== '/') return reply.end('ok');
    reply.setHeader('Content-Type', 'text/html');
    reply.end(`<!doctype html><title>elsewhere</title><script>
      window.results = (async () => {
        const target = ${JSON.stringify(ui.origin)};
        const out = {};
        // Its own server: whatever the browser adds for 127.0.0.1 goes with it.
        await fetch('/x', { credentials: 'include' });
        await fetch(target + '/api/panels/account/base-url', { method: 'POST', mode: 'no-cors', credentials: 'include',
          headers: { 'Content-Type': 'text/plain' }, body: JSON.stringify({ value: 'http://127.0.0.1:9' }) })
          .catch(() => {});
        try { await (await fetch(target + '/api/events', { credentials: 'include' })).text(); out.read = true; }
        catch { out.read = false; }
        out.image = await new Promise((resolve) => { const img = new Image();
          img.onload = () => resolve('loaded'); img.onerror = () => resolve('blocked');
          img.src = target + '/icon.svg'; });
        out.storage = sessionStorage.length;
        return out;
      })();
    </script>`);
  });
  const visit = await mine.newPage();
  await visit.goto(evil);
  assert.deepEqual(await visit.evaluate(() => window.results), { read: false, image: 'blocked', storage: 0 });
  assert.ok(seen.length >= 2, seen.join('\n'));
  assert.ok(!seen.join('\n').includes(session), 'the session reached another server');
  assert.deepEqual(await mine.cookies(), []);
  // Nor can a program on this machine, which sends whatever Origin it likes, change the base URL without the session.
  const forged = await fetch(`${ui.origin}/api/panels/account/base-url`, {
    method: 'POST',
    headers: { Origin: ui.origin, 'Content-Type': 'application/json' },
    body: JSON.stringify({ value: 'http://127.0.0.1:9' }),
  });
  assert.equal(forged.status, 403);
  await page.reload();
  await page.locator('.panels[aria-busy="false"]').waitFor();
  assert.equal(await page.getByLabel('Base URL', { exact: true }).inputValue(), before);

  // The page itself still works, across a reload too.
  await page.getByLabel('Base URL', { exact: true }).fill('http://127.0.0.1:9');
  await page.getByLabel('Base URL', { exact: true }).press('Enter');
  await page.locator('.panels[aria-busy="false"]').waitFor();
  await page.reload();
  await page.locator('.panels[aria-busy="false"]').waitFor();
  assert.equal(await page.getByLabel('Base URL', { exact: true }).inputValue(), 'http://127.0.0.1:9');
});

test('portfolio names, photo names and messages that hold markup are shown as text', async () => {
  const markup = '<img src=x onerror="window.pwned=1">';
  // A service whose portfolios are named with markup.
  const service = await serve((request, reply) => {
    reply.setHeader('Content-Type', 'application/json');
    if (request.url === '/api/v1/portfolios') {
      reply.end(
        JSON.stringify({
          portfolios: [
            { id: 'pf_markup', name: `${markup} Holidays`, slug: 'holidays' },
            { id: 'pf_plain', name: 'Plain', slug: 'plain' },
          ],
        }),
      );
    } else {
      reply.statusCode = 404;
      reply.end('{}');
    }
  });
  const photos = path.join(scratchFolder(), 'odd');
  await makePhoto(photos, `${markup.replaceAll('"', "'")}.png`, 600, 400, 1);
  const ui = await PlinthmarkUI.start([photos]);
  const context = await launchBrowser();
  const page = await openPage(context, ui);
  page.on('dialog', () => assert.fail('a script from a name ran'));

  await page.getByLabel('Base URL', { exact: true }).fill(service);
  await page.getByLabel('Base URL', { exact: true }).press('Enter');
  await page.locator('.panels[aria-busy="false"]').waitFor();
  await page.getByLabel('Personal access token (development)', { exact: true }).fill('plmk_pat_for_the_fake_service');
  await page.getByLabel('Personal access token (development)', { exact: true }).press('Enter');
  await page.locator('#field-action-portfolio-id option', { hasText: 'Plain' }).waitFor({ state: 'attached' });

  const titles = await page.locator('#field-action-portfolio-id option').allTextContents();
  assert.ok(titles.some((title) => title.startsWith(`${markup} Holidays`)), titles.join(' | '));
  assert.equal(await page.locator('.photo-name').textContent(), `${markup.replaceAll('"', "'")}.png`);
  assert.equal(await page.locator('img[src="x"]').count(), 0);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
});
