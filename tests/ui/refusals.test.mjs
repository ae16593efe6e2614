// Only its user gets in: the page as other browsers, other sites and other names on this machine
// see it, through the real one-time address with every check on; and names that hold markup shown
// as the text they are.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, test } from 'node:test';

import { PlinthmarkUI, cleanUp, launchBrowser, makePhoto, scratchFolder, serve } from './harness.mjs';

after(cleanUp);

async function openPage(context, ui) {
  const page = await context.newPage();
  await page.goto(ui.opener);
  await page.waitForURL(`${ui.origin}/`);
  await page.locator('.panel').first().waitFor();
  return page;
}

test('other browsers, other names and other sites are refused in words', async () => {
  const ui = await PlinthmarkUI.start([]);
  const mine = await launchBrowser();
  const page = await openPage(mine, ui);

  // Another browser (no cookie), even with the address that was already used.
  const other = await launchBrowser(['--host-resolver-rules=MAP rebound.test 127.0.0.1']);
  const stranger = await other.newPage();
  let response = await stranger.goto(`${ui.origin}/`);
  assert.equal(response.status(), 403);
  await stranger.getByText('has not opened the page through its one-time address').waitFor();
  response = await stranger.goto(await page.evaluate(() => location.origin + '/open?secret=' + '0'.repeat(64)));
  assert.equal(response.status(), 403);

  // A name of another site that resolves to this machine (DNS rebinding) is refused whatever it carries.
  const port = new URL(ui.origin).port;
  response = await stranger.goto(`http://rebound.test:${port}/`);
  assert.equal(response.status(), 403);
  await stranger.getByText('The request named another host').waitFor();

  // Another site on this machine (another port: the same site to the browser, so the cookie goes
  // with its requests) can neither change a setting, nor read the events, nor embed a thumbnail.
  const before = await page.getByLabel('Base URL', { exact: true }).inputValue();
  const evil = await serve((request, reply) => {
    reply.setHeader('Content-Type', 'text/html');
    reply.end(`<!doctype html><title>elsewhere</title><script>
      window.results = (async () => {
        const target = ${JSON.stringify(ui.origin)};
        const out = {};
        // Sent with the cookie; the answer, refused or not, is kept from this page.
        await fetch(target + '/api/panels/account/base-url', { method: 'POST', mode: 'no-cors', credentials: 'include',
          headers: { 'Content-Type': 'text/plain' }, body: JSON.stringify({ value: 'http://evil.example' }) })
          .catch(() => {});
        try { await (await fetch(target + '/api/events', { credentials: 'include' })).text(); out.read = true; }
        catch { out.read = false; }
        out.image = await new Promise((resolve) => { const img = new Image();
          img.onload = () => resolve('loaded'); img.onerror = () => resolve('blocked');
          img.src = target + '/icon.svg'; });
        return out;
      })();
    </script>`);
  });
  const visit = await mine.newPage();
  await visit.goto(evil);
  const results = await visit.evaluate(() => window.results);
  assert.deepEqual(results, { read: false, image: 'blocked' });
  await page.reload();
  await page.locator('.panels[aria-busy="false"]').waitFor();
  assert.equal(await page.getByLabel('Base URL', { exact: true }).inputValue(), before);

  // The page itself still works.
  await page.getByLabel('Base URL', { exact: true }).fill('http://127.0.0.1:9');
  await page.getByLabel('Base URL', { exact: true }).press('Enter');
  await page.locator('.panels[aria-busy="false"]').waitFor();
  await page.reload();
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
