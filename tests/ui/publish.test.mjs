// Publishing from the page: the account and destination panels as the plug-in draws them, three
// photos to the real sandbox, each reaching "published" with a link that opens the sandbox's page
// of it, a summary of the batch, and a failure the sandbox injects shown in a banner that blocks
// nothing and as the photo's state.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';
import { promisify } from 'node:util';

import {
  Sandbox,
  PlinthmarkUI,
  buildDir,
  choosePortfolio,
  cleanUp,
  drop,
  launchBrowser,
  makePhoto,
  openPage,
  scratchFolder,
  signInWithToken,
} from './harness.mjs';

after(cleanUp);

test('three photos are published from the page, each with a link to the sandbox page showing it', async () => {
  const sandbox = await Sandbox.start();
  const photos = path.join(scratchFolder(), 'trip');
  await makePhoto(photos, 'dunes.jpg', 1800, 1200, 0);
  await makePhoto(photos, 'harbour.png', 1200, 1600, 1);
  await makePhoto(photos, 'night.webp', 2000, 1000, 2);
  const ui = await PlinthmarkUI.start([photos], { env: sandbox.clientEnv });
  const context = await launchBrowser(sandbox.browserArgs);
  const page = await openPage(context, ui);

  // The panels come from the plug-in, in its order and with its titles.
  assert.deepEqual(await page.locator('.panel h2').allTextContents(), ['Account', 'Destination']);
  const token = await signInWithToken(page, sandbox);
  await choosePortfolio(page, 'Street');
  const portfolios = JSON.parse(
    (await sandbox.request('/api/v1/portfolios', { headers: { Authorization: `Bearer ${token}` } })).text,
  );
  const street = (portfolios.portfolios ?? portfolios).find((each) => each.name === 'Street').id;

  const cards = page.locator('.photo');
  await assert.doesNotReject(cards.nth(2).waitFor());
  assert.deepEqual(await page.locator('.photo-name').allTextContents(), ['dunes.jpg', 'harbour.png', 'night.webp']);
  // Thumbnails keep their photo's aspect.
  const harbour = page.getByRole('img', { name: 'harbour.png' });
  await page.waitForFunction((img) => img.complete && img.naturalWidth > 0, await harbour.elementHandle());
  const size = await harbour.evaluate((img) => [img.naturalWidth, img.naturalHeight]);
  assert.equal(size[1], 480);
  assert.equal(size[0], 360);

  // One upload is held back by the sandbox, so that the page is caught in the middle of the batch.
  await sandbox.admin('POST', 'faults', { path: '/api/v1/media', count: 1, delay_ms: 4000 });
  await page.getByLabel('Select all').check();
  await page.getByRole('button', { name: 'Publish 3 photos' }).click();
  await page.locator('.photo[data-state="published"]').nth(1).waitFor();
  await page.locator('.photo[data-state="publishing"]').first().waitFor();
  const shots = path.join(buildDir, 'ui-screenshots');
  fs.mkdirSync(shots, { recursive: true });
  await page.setViewportSize({ width: 1100, height: 560 });
  await page.screenshot({ path: path.join(shots, 'publishing.png') });

  for (let i = 0; i < 3; i++) await page.locator('.photo[data-state="published"]').nth(i).waitFor();
  // The summary says what happened to every photo, and leads to the portfolio.
  const summary = page.locator('#summary');
  await summary.getByRole('heading', { name: 'Done: 3 photos — 3 published' }).waitFor();
  const names = await summary.locator('.summary-name').allTextContents();
  assert.deepEqual(names, ['dunes.jpg', 'harbour.png', 'night.webp']);
  assert.deepEqual(await summary.locator('.badge').allTextContents(), Array(3).fill('published'));
  assert.equal(
    await summary.getByRole('link', { name: 'Open the portfolio on Plinthmark' }).getAttribute('href'),
    `${sandbox.baseURL}/dashboard/portfolio/${street}`,
  );
  const media = await sandbox.admin('GET', 'media');
  assert.equal(media.length, 3);
  assert.deepEqual(
    media.map((item) => item.portfolio_id),
    Array(3).fill(street),
  );

  // Journalled like every batch: the command line lists it, finished, and could resume it.
  const { stdout } = await promisify(execFile)(path.join(buildDir, 'plinthmark'), ['batches', '--json'], {
    env: ui.env,
  });
  const [batch] = JSON.parse(stdout).batches;
  assert.deepEqual([batch.total, batch.published, batch.portfolio_id], [3, 3, street]);

  // Each card says where its photo is; the summary's link opens the sandbox's page, which shows it.
  assert.deepEqual(await page.locator('.photo-link').allTextContents(), Array(3).fill('In the portfolio'));
  assert.equal(await page.locator('#photos').getByRole('link').count(), 0);
  const [dashboard] = await Promise.all([
    context.waitForEvent('page'),
    summary.getByRole('link', { name: 'Open the portfolio on Plinthmark' }).click(),
  ]);
  await dashboard.waitForLoadState();
  assert.ok(dashboard.url().startsWith(`${sandbox.baseURL}/dashboard/portfolio/`), dashboard.url());
  const item = media.find((each) => each.filename === 'dunes.jpg');
  assert.ok(item, JSON.stringify(media));
  await dashboard.locator(`img[src$="/media/${item.id}.jpg"]`).waitFor();

  // Nothing anyone could sign in with reached the page or the program's output.
  const html = await page.content();
  assert.doesNotMatch(html + ui.output, /plmk_(pat|at|rt)_/);
  assert.ok(!(html + ui.output).includes(token));
});

test('a failure the sandbox injects shows in a banner that blocks nothing, and as the photo\'s state', async () => {
  const sandbox = await Sandbox.start();
  const photos = path.join(scratchFolder(), 'one');
  await makePhoto(photos, 'cliff.jpg', 1600, 1000, 3);
  const ui = await PlinthmarkUI.start([], { env: sandbox.clientEnv });
  const context = await launchBrowser(sandbox.browserArgs);
  const page = await openPage(context, ui);
  page.on('dialog', () => assert.fail('a dialog held the page'));
  await signInWithToken(page, sandbox);
  // A photo picked with the file chooser is sent to the host and shown like the others.
  await page.locator('#empty').waitFor();
  await page.locator('#file-chooser').setInputFiles(path.join(photos, 'cliff.jpg'));
  await page.getByRole('img', { name: 'cliff.jpg' }).waitFor();
  // Nothing is chosen until the user chooses: the page says so rather than show a guess.
  assert.equal(await page.locator('#field-action-portfolio-id option:checked').textContent(), 'Choose…');
  await choosePortfolio(page, 'Landscapes');

  await sandbox.admin('POST', 'faults', {
    path: '/api/v1/media',
    count: 1,
    status: 400,
    content_type: 'application/json',
    body: JSON.stringify({ error_description: 'The <b>photo</b> was refused.', code: 'invalid_multipart' }),
  });
  await page.getByLabel('Select cliff.jpg').check();
  await page.getByRole('button', { name: 'Publish 1 photo' }).click();

  // The plug-in's call did not wait for anyone: the photo failed with nothing dismissed.
  const cliff = page.locator('.photo', { hasText: 'cliff.jpg' });
  await page.locator('.photo[data-state="failed"]').waitFor();
  assert.match(await cliff.locator('.detail').textContent(), /refused/);
  await page.locator('#summary').getByText('Done: 1 photo — 0 published, 1 failed').waitFor();
  const banner = page.locator('.banner-item');
  assert.equal(await banner.count(), 1);
  assert.equal(await banner.locator('.banner-title').textContent(), 'Plinthmark');
  // The service's words arrive as text, never as markup.
  assert.match(await banner.locator('.banner-message').textContent(), /The <b>photo<\/b> was refused\./);
  assert.equal(await page.locator('.banner b, dialog').count(), 0);
  // The rest of the page goes on meanwhile, and the banner goes when dismissed.
  await page.getByLabel('Select cliff.jpg').uncheck();
  await banner.getByRole('button', { name: 'Dismiss: Plinthmark' }).click();
  await banner.waitFor({ state: 'detached' });
  assert.equal(await ui.stop(), 0);
});

test('photos dropped on the page join the others, with their thumbnails and their names as given', async () => {
  const folder = scratchFolder();
  const named = await makePhoto(folder, 'named.jpg', 900, 600, 0);
  const dropped = await makePhoto(folder, 'dropped.png', 600, 900, 1);
  const ui = await PlinthmarkUI.start([named]);
  const context = await launchBrowser();
  const page = await openPage(context, ui);
  await page.getByRole('img', { name: 'named.jpg' }).waitFor();

  // Names that look percent-encoded are names like any other.
  const names = ['dropped.png', 'a%41b.png', '100%25 sure%2Fnot.png', 'café <b>.png'];
  await drop(page, names.map((name) => ({ name, file: dropped })));
  const thumbnail = page.getByRole('img', { name: 'dropped.png' });
  await page.waitForFunction((img) => img.complete && img.naturalWidth > 0, await thumbnail.elementHandle());
  assert.deepEqual(await thumbnail.evaluate((img) => [img.naturalWidth, img.naturalHeight]), [320, 480]);
  assert.ok(await page.locator('#drop-overlay').isHidden());
  await page.locator('.photo').nth(names.length).waitFor();
  assert.deepEqual(await page.locator('.photo-name').allTextContents(), ['named.jpg', ...names]);
});

test('a dropped file that is no photo, or that would pass the limit on all dropped, is refused in words', async () => {
  const folder = scratchFolder();
  const first = await makePhoto(folder, 'first.jpg', 1200, 800, 0);
  const second = await makePhoto(folder, 'second.jpg', 1200, 800, 2);
  const notes = path.join(folder, 'notes.jpg');
  fs.writeFileSync(notes, 'not a photo at all, whatever its name says');
  // Room for either photo, not for both.
  const limit = fs.statSync(first).size + fs.statSync(second).size - 1;
  const ui = await PlinthmarkUI.start(['--max-dropped', String(limit)]);
  const context = await launchBrowser();
  const page = await openPage(context, ui);
  const banner = page.locator('.banner-message');

  await drop(page, [{ name: 'notes.jpg', file: notes }]);
  await banner.filter({ hasText: 'notes.jpg was not added: it is not a photo' }).waitFor();
  await drop(page, [{ name: 'first.jpg', file: first }, { name: 'second.jpg', file: second }]);
  await banner.filter({ hasText: 'second.jpg was not added' }).waitFor();
  assert.match(await banner.last().textContent(), /--max-dropped/);
  assert.deepEqual(await page.locator('.photo-name').allTextContents(), ['first.jpg']);

  // Taking one off the page makes room for the other.
  await page.getByRole('button', { name: 'Remove first.jpg' }).click();
  await page.locator('.photo').waitFor({ state: 'detached' });
  await drop(page, [{ name: 'second.jpg', file: second }]);
  await page.getByRole('img', { name: 'second.jpg' }).waitFor();
  assert.deepEqual(await page.locator('.photo-name').allTextContents(), ['second.jpg']);
});

test('plinthmark ui ends once its page has been closed for the time it was told to wait', async () => {
  const ui = await PlinthmarkUI.start(['--linger', '0']);
  const context = await launchBrowser();
  const page = await openPage(context, ui);
  await page.close();
  assert.equal(await ui.exited, 0);
});
