// What the page says as a photographer meets it, against the sandbox with scripted faults: a batch
// that gave up says so and what is left; a refused token in the account panel's words everywhere; a
// photo waiting for its retry says when, and Stop leaves it not published; the summary follows what
// is on the page; and what is dropped on the page is what it says it is.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, test } from 'node:test';

import {
  PlinthmarkUI,
  cleanUp,
  launchBrowser,
  makePhoto,
  openPage,
  readyToPublish,
  scratchFolder,
} from './harness.mjs';

after(cleanUp);

const kTokenRefused = 'The service refused the token: enter a new one or connect.';

const card = (page, name) => page.locator('.photo', { has: page.locator('.photo-name', { hasText: name }) });

test('a batch that gave up on a refused token says so, what is left, and the panel\'s words for it', async () => {
  const { sandbox, page, names } = await readyToPublish(6, { jobs: 1 });
  await sandbox.admin('POST', 'faults', {
    path: '/api/v1/media',
    count: 6,
    status: 401,
    body: JSON.stringify({ error: 'invalid_token' }),
  });
  await page.getByLabel('Select all').check();
  await page.getByRole('button', { name: 'Publish 6 photos' }).click();
  const summary = page.locator('#summary');
  await summary.getByRole('heading', { name: 'Done: 6 photos — 0 published, 4 failed, 2 not published' }).waitFor();

  // Nobody pressed Stop: the batch gave up, in the terminal's sentence, with what a resume would send.
  assert.equal(await page.locator('#summary-gave-up').textContent(), 'Photo after photo failed alike; 6 photos are left.');
  assert.doesNotMatch(await page.locator('main').textContent(), /publishing was stopped|HTTPStatusError|couldn't be completed/);
  assert.deepEqual(await summary.locator('.summary-detail').allTextContents(), [
    ...Array(4).fill(kTokenRefused),
    ...Array(2).fill('Not started: photo after photo failed alike.'),
  ]);
  for (const name of names.slice(0, 4)) assert.equal(await card(page, name).locator('.detail').textContent(), kTokenRefused);
  // One message in the banner, naming the photo, in the account panel's words.
  assert.deepEqual(await page.locator('.banner-message').allTextContents(), [`photo-1.jpg: ${kTokenRefused}`]);
  assert.equal(await page.locator('.account-note').textContent(), kTokenRefused);
  await page.getByRole('button', { name: 'Publish the 6 unpublished again' }).waitFor();

  // Each outcome is said once to a screen reader, the failures naming their photo.
  assert.deepEqual(await page.locator('#announcements p').allTextContents(), [
    ...names.slice(0, 4).map((name) => `${name} failed: ${kTokenRefused}`),
    ...names.slice(4).map((name) => `${name} was not published.`),
  ]);
});

test('a photo waiting for its retry says when; Stop leaves it not published; the summary follows the page', async () => {
  const { sandbox, page, names } = await readyToPublish(3, { jobs: 1 });
  // photo-1 fails once and waits for its retry while photo-2 takes its time, so that Stop comes
  // while photo-1 waits.
  await sandbox.admin('POST', 'faults', { path: '/api/v1/media', count: 1, status: 503, body: '{}' });
  await sandbox.admin('POST', 'faults', { path: '/api/v1/media', count: 1, delay_ms: 8000 });
  await page.getByLabel('Select all').check();
  await page.getByRole('button', { name: 'Publish 3 photos' }).click();

  const waiting = card(page, names[0]);
  await page.locator('.photo[data-state="retrying"] .detail', { hasText: 'Tried again at' }).waitFor();
  const detail = await waiting.locator('.detail').textContent();
  assert.match(detail, /\nTried again at \d{1,2}:\d{2}:\d{2}\s*(AM|PM)? \(attempt 2 of 4\)$/, detail);
  assert.doesNotMatch(detail, /publish again/i);
  await page.locator('.photo[data-state="publishing"]', { has: page.locator('.photo-name', { hasText: names[1] }) }).waitFor();
  await page.getByRole('button', { name: 'Stop' }).click();

  const summary = page.locator('#summary');
  await summary.getByRole('heading', { name: 'Done: 3 photos — 1 published, 2 not published' }).waitFor();
  assert.equal(await waiting.getAttribute('data-state'), 'skipped');
  assert.equal(await waiting.locator('.badge').textContent(), 'Not published');
  assert.equal(await waiting.locator('.detail').textContent(), 'Not tried again: publishing was stopped.');
  assert.deepEqual(await summary.locator('.badge').allTextContents(), ['not published', 'published', 'not published']);

  // The published photo is done with: only the rest stay selected. Its card says where it is.
  await page.getByText('2 of 3 selected').waitFor();
  assert.equal(await card(page, names[1]).locator('.photo-check').isChecked(), false);
  assert.equal(await card(page, names[1]).locator('.photo-link').textContent(), 'In the portfolio');

  // Taking a photo off the page takes it out of the summary, which counts what is left, a reload too.
  await page.getByRole('button', { name: `Remove ${names[2]}` }).click();
  await summary.getByRole('heading', { name: 'Done: 2 photos — 1 published, 1 not published' }).waitFor();
  await page.getByRole('button', { name: 'Publish the 1 unpublished again' }).waitFor();
  await page.reload();
  await summary.getByRole('heading', { name: 'Done: 2 photos — 1 published, 1 not published' }).waitFor();
  assert.deepEqual(await summary.locator('.summary-name').allTextContents(), names.slice(0, 2));
  assert.deepEqual(await page.locator('.photo-name').allTextContents(), names.slice(0, 2));
});

test('a drawing is refused like text, a name that reorders itself is shown escaped, thumbnails wait unbroken', async () => {
  const folder = scratchFolder();
  const ui = await PlinthmarkUI.start([]);
  const context = await launchBrowser();
  const page = await openPage(context, ui);
  // Every moment a thumbnail shows, it shows a photo: never a broken image while it loads.
  await page.evaluate(() => {
    window.brokenSeen = [];
    const look = () => {
      for (const image of document.querySelectorAll('.thumbnail')) {
        const shown = !image.hidden && getComputedStyle(image).display !== 'none';
        if (shown && !(image.complete && image.naturalWidth > 0)) window.brokenSeen.push(image.alt);
      }
    };
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, attributes: true });
  });

  const photo = fs.readFileSync(await makePhoto(folder, 'real.png', 300, 200, 1));
  const drawing =
    '<svg xmlns="http://www.w3.org/2000/svg" width="300" height="200"><rect width="300" height="200" fill="teal"/></svg>';
  await page.locator('#file-chooser').setInputFiles([
    { name: 'drawing.svg', mimeType: 'image/svg+xml', buffer: Buffer.from(drawing) },
    { name: 'drawing.jpg', mimeType: 'image/jpeg', buffer: Buffer.from(drawing) },
    { name: '\u202Egpj.exe', mimeType: 'application/octet-stream', buffer: photo },
  ]);
  const banner = page.locator('.banner-message');
  await banner.filter({ hasText: 'drawing.svg was not added: it is not a photo this program can read.' }).waitFor();
  await banner.filter({ hasText: 'drawing.jpg was not added: it is not a photo this program can read.' }).waitFor();
  await page.locator('.photo').waitFor();
  assert.equal(await page.locator('.photo').count(), 1);
  // The override is shown as what it is, so the name cannot pass for "exe.jpg".
  assert.equal(await page.locator('.photo-name').textContent(), '\\u202egpj.exe');
  assert.equal(await page.getByRole('checkbox', { name: 'Select \\u202egpj.exe' }).count(), 1);
  await page.getByRole('img', { name: '\\u202egpj.exe' }).waitFor();
  assert.deepEqual(await page.evaluate(() => window.brokenSeen), []);
  // The chooser offers photos, not every kind of image.
  assert.doesNotMatch(await page.locator('#file-chooser').getAttribute('accept'), /image\/\*|svg/);
});
