// Publishing from the page: the account and destination panels as the plug-in draws them, three
// photos to the real sandbox, each reaching "published" with a link that opens the sandbox's page
// of it, and a failure the sandbox injects shown as a dialog and as the photo's state.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';
import { promisify } from 'node:util';

import { Sandbox, PlinthmarkUI, buildDir, cleanUp, launchBrowser, makePhoto, scratchFolder } from './harness.mjs';

after(cleanUp);

// Opens the page through the opener file the program gave the browser, as a user's browser does.
async function openPage(context, ui) {
  const page = await context.newPage();
  await page.goto(ui.opener);
  await page.waitForURL(`${ui.origin}/`);
  await page.locator('.panel').first().waitFor();
  return page;
}

// Fills in the account panel as a user would; gives the token.
async function signInWithToken(page, sandbox) {
  const baseURL = page.getByLabel('Base URL', { exact: true });
  await baseURL.fill(sandbox.baseURL);
  await baseURL.press('Enter');
  await page.locator('.panels[aria-busy="false"]').waitFor();
  const token = await sandbox.personalAccessToken();
  await page.getByLabel('Personal access token (development)', { exact: true }).fill(token);
  await page.getByLabel('Personal access token (development)', { exact: true }).press('Enter');
  await page.locator('.element-label', { hasText: 'Using personal access token' }).waitFor();
  return token;
}

// Chooses the portfolio whose title starts with `name` in the destination panel's pop-up.
async function choosePortfolio(page, name) {
  const option = page.locator('#field-action-portfolio-id option', { hasText: new RegExp(`^${name}`) });
  await page.getByLabel('Portfolio').selectOption(await option.getAttribute('value'));
  // Drawn again from the plug-in, with the choice in place.
  await page
    .locator('#field-action-portfolio-id option:checked', { hasText: new RegExp(`^${name}`) })
    .waitFor({ state: 'attached' });
  await page.locator('.panels[aria-busy="false"]').waitFor();
}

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
  await page.getByText('Done: 3 photos — 3 published').waitFor();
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

  // The link opens the sandbox's page, which shows the photo.
  const [dashboard] = await Promise.all([
    context.waitForEvent('page'),
    page.getByRole('link', { name: 'Open dunes.jpg on Plinthmark' }).click(),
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

test('a failure the sandbox injects appears as the plug-in\'s dialog and as the photo\'s state', async () => {
  const sandbox = await Sandbox.start();
  const photos = path.join(scratchFolder(), 'one');
  await makePhoto(photos, 'cliff.jpg', 1600, 1000, 3);
  const ui = await PlinthmarkUI.start([], { env: sandbox.clientEnv });
  const context = await launchBrowser(sandbox.browserArgs);
  const page = await openPage(context, ui);
  await signInWithToken(page, sandbox);
  // A photo picked with the file chooser is sent to the host and shown like the others.
  await page.locator('#empty').waitFor();
  await page.locator('#file-chooser').setInputFiles(path.join(photos, 'cliff.jpg'));
  await page.getByRole('img', { name: 'cliff.jpg' }).waitFor();
  // One that is no image gets its card too, without a preview.
  fs.writeFileSync(path.join(photos, 'notes.jpg'), 'not a photo at all');
  await page.locator('#file-chooser').setInputFiles(path.join(photos, 'notes.jpg'));
  await page.locator('.photo', { hasText: 'notes.jpg' }).getByText('No preview').waitFor();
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

  const dialog = page.getByRole('dialog');
  await dialog.waitFor();
  assert.equal(await dialog.locator('h2').textContent(), 'Plinthmark');
  // The service's words arrive as text, never as markup.
  assert.match(await dialog.locator('p').textContent(), /The <b>photo<\/b> was refused\./);
  assert.equal(await dialog.locator('b').count(), 0);
  // The plug-in's call waits for the dialog: the photo is not done until it is dismissed.
  const cliff = page.locator('.photo', { hasText: 'cliff.jpg' });
  assert.notEqual(await cliff.getAttribute('data-state'), 'failed');
  await dialog.getByRole('button', { name: 'OK' }).press('Enter');
  await page.locator('.photo[data-state="failed"]').waitFor();
  assert.match(await cliff.locator('.detail').textContent(), /refused/);
  await page.getByText('1 failed').waitFor();
  assert.equal(await ui.stop(), 0);
});

test('photos dropped on the page join the others, with their thumbnails', async () => {
  const folder = scratchFolder();
  const named = await makePhoto(folder, 'named.jpg', 900, 600, 0);
  const dropped = await makePhoto(folder, 'dropped.png', 600, 900, 1);
  const ui = await PlinthmarkUI.start([named]);
  const context = await launchBrowser();
  const page = await openPage(context, ui);
  await page.getByRole('img', { name: 'named.jpg' }).waitFor();

  // What a file manager's drag hands the page: a DataTransfer holding the file.
  const bytes = fs.readFileSync(dropped).toString('base64');
  const transfer = await page.evaluateHandle((base64) => {
    const data = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    const transfer = new DataTransfer();
    transfer.items.add(new File([data], 'dropped.png', { type: 'image/png' }));
    return transfer;
  }, bytes);
  const area = page.locator('#photos-area');
  await area.dispatchEvent('dragenter', { dataTransfer: transfer });
  await page.getByText('Drop to add these photos').waitFor();
  await area.dispatchEvent('drop', { dataTransfer: transfer });
  const thumbnail = page.getByRole('img', { name: 'dropped.png' });
  await page.waitForFunction((img) => img.complete && img.naturalWidth > 0, await thumbnail.elementHandle());
  assert.deepEqual(await thumbnail.evaluate((img) => [img.naturalWidth, img.naturalHeight]), [320, 480]);
  assert.ok(await page.locator('#drop-overlay').isHidden());
  assert.deepEqual(await page.locator('.photo-name').allTextContents(), ['named.jpg', 'dropped.png']);
});

test('plinthmark ui ends once its page has been closed for the time it was told to wait', async () => {
  const ui = await PlinthmarkUI.start(['--linger', '0']);
  const context = await launchBrowser();
  const page = await openPage(context, ui);
  await page.close();
  assert.equal(await ui.exited, 0);
});
