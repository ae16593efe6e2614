// plinthmark ui --watch: the hot folder behind the page. Photos moved into the watched folder appear
// as cards and are published once, files left alone are listed with why, the page says how each
// folder is watched, and its Stop watching ends the watch as Ctrl-C does; a watched photo's card goes
// by the watch's own Stop, not by the page batch's, and once the watch has ended, however it ended,
// no card says it will be tried again. The program's exit status says how the watch went, as
// `plinthmark watch`'s does, however the program was stopped.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';

import {
  Sandbox,
  PlinthmarkUI,
  choosePortfolio,
  cleanUp,
  launchBrowser,
  makePhoto,
  openPage,
  scratchFolder,
  signInWithToken,
} from './harness.mjs';

after(cleanUp);

// A folder to watch, as the program names it, and one beside it where photos are made before they
// are moved in whole, as a camera's software does.
function folders() {
  const root = fs.realpathSync(scratchFolder());
  const hot = path.join(root, 'hot');
  fs.mkdirSync(hot);
  return { hot, staging: path.join(root, 'staging') };
}

async function dropPhoto(staging, hot, name, palette) {
  const made = await makePhoto(staging, name, 1200, 800, palette);
  fs.renameSync(made, path.join(hot, name));
}

const card = (page, name) => page.locator('.photo', { has: page.locator('.photo-name', { hasText: name }) });

// The program watching `hot` with `args` besides, and a page signed in with a portfolio chosen, once
// the page says it watches.
async function watchingPage(sandbox, hot, args) {
  const ui = await PlinthmarkUI.start(['--watch', hot, '--settle', '0.1', ...args], { env: sandbox.clientEnv });
  const context = await launchBrowser(sandbox.browserArgs);
  const page = await openPage(context, ui);
  await signInWithToken(page, sandbox);
  await choosePortfolio(page, 'Street');
  const watch = page.locator('#watch');
  await watch.getByRole('heading', { name: 'Watching', exact: true }).waitFor();
  return { ui, page, watch };
}

// The page's state as a tab that connects now is given it: the first event of its stream.
function pageState(page) {
  return page.evaluate(async () => {
    const response = await fetch('/api/events', {
      headers: { 'X-Plinthmark-Session': sessionStorage.getItem('plinthmark-session'), Accept: 'text/event-stream' },
    });
    const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
    let buffer = '';
    for (;;) {
      const { value, done } = await reader.read();
      if (done) throw new Error(`the stream ended before its state: ${buffer}`);
      buffer += value.replaceAll('\r\n', '\n');
      for (const block of buffer.split('\n\n').slice(0, -1)) {
        const lines = block.split('\n');
        if (!lines.includes('event: state')) continue;
        await reader.cancel();
        const data = lines.filter((line) => line.startsWith('data:')).map((line) => line.slice(5).replace(/^ /, ''));
        return JSON.parse(data.join('\n'));
      }
    }
  });
}

test('photos moved into the watched folder are published once, what is left alone is listed, Stop ends it', async () => {
  const sandbox = await Sandbox.start();
  const { hot, staging } = folders();
  const ui = await PlinthmarkUI.start(['--watch', hot, '--settle', '0.1', '--linger', '0'], { env: sandbox.clientEnv });
  const context = await launchBrowser(sandbox.browserArgs);
  const page = await openPage(context, ui);
  const watch = page.locator('#watch');

  // Nothing chosen yet: the page says what to do, and watching begins once it is done.
  await watch.getByRole('heading', { name: 'Waiting to watch' }).waitFor();
  assert.equal(
    await page.locator('#watch-message').textContent(),
    'Choose a portfolio before publishing. It is chosen in the Destination panel.',
  );
  await signInWithToken(page, sandbox);
  await choosePortfolio(page, 'Street');
  await watch.getByRole('heading', { name: 'Watching', exact: true }).waitFor();
  await watch.getByText(`Watching ${hot}: new photos are published as they arrive.`).waitFor();
  assert.equal(await page.locator('#watch-message').isHidden(), true);

  await dropPhoto(staging, hot, 'dunes.jpg', 0);
  const dunes = page.locator('.photo', { hasText: 'dunes.jpg' });
  await page.locator('.photo[data-state="published"]', { hasText: 'dunes.jpg' }).waitFor();
  // The card says where it is; the box links the portfolio once for all its photos.
  await dunes.getByText('In the portfolio').waitFor();
  assert.equal(await dunes.getByRole('link').count(), 0);
  assert.ok(
    (await watch.getByRole('link', { name: 'Open the portfolio on Plinthmark' }).getAttribute('href')).startsWith(
      `${sandbox.baseURL}/dashboard/portfolio/`,
    ),
  );
  await page.getByRole('img', { name: 'dunes.jpg' }).waitFor();

  // A file that is not a photo, and a photo written under a temporary name and then given its own.
  fs.writeFileSync(path.join(hot, 'notes.txt'), 'call the client at noon\n');
  const part = path.join(hot, 'harbour.jpg.part');
  fs.copyFileSync(await makePhoto(staging, 'harbour.jpg', 1000, 1400, 1), part);
  const leftAlone = page.locator('#watch-left-alone-list li');
  await leftAlone.filter({ hasText: 'notes.txt: not a photo' }).waitFor();
  await leftAlone.filter({ hasText: 'harbour.jpg.part: a temporary name' }).waitFor();
  fs.renameSync(part, path.join(hot, 'harbour.jpg'));
  await page.locator('.photo[data-state="published"]', { hasText: 'harbour.jpg' }).waitFor();
  await page.locator('#watch-count', { hasText: '2 published, 2 left alone' }).waitFor();
  // Each once, however often the watch came across them.
  assert.deepEqual((await leftAlone.allTextContents()).sort(), ['harbour.jpg.part: a temporary name', 'notes.txt: not a photo']);
  assert.deepEqual(await page.locator('.photo-name').allTextContents(), ['dunes.jpg', 'harbour.jpg']);

  const media = await sandbox.admin('GET', 'media');
  assert.deepEqual(media.map((item) => item.filename).sort(), ['dunes.jpg', 'harbour.jpg']);

  // Stop watching: the watch ends as Ctrl-C ends it, and says what it did.
  await page.getByRole('button', { name: 'Stop watching' }).click();
  await watch.getByRole('heading', { name: 'Watch stopped' }).waitFor();
  assert.equal(await page.locator('#watch-count').textContent(), '2 published');
  // Nothing in the box still says it is watching.
  assert.deepEqual(await page.locator('#watch-folders li').allTextContents(), [`No longer watching ${hot}.`]);
  assert.doesNotMatch(await watch.textContent(), /Watching|as they arrive/);
  assert.equal(await page.getByRole('button', { name: 'Stop watching' }).isHidden(), true);
  // A photo that comes now is not taken. Once the page is closed nothing keeps the program, which
  // ends; only then is it sure that the photo was never sent.
  await dropPhoto(staging, hot, 'night.jpg', 2);
  await page.close();
  assert.equal(await ui.exited, 0);
  assert.equal((await sandbox.admin('GET', 'media')).length, 2);
});

test('a folder scanned instead of watched says so, its photos are published the same way, the newest shown', async () => {
  const sandbox = await Sandbox.start();
  const { hot, staging } = folders();
  const ui = await PlinthmarkUI.start(['--watch', hot, '--poll', '0.2', '--settle', '0.1', '--watch-cards', '1'], {
    env: sandbox.clientEnv,
  });
  const context = await launchBrowser(sandbox.browserArgs);
  const page = await openPage(context, ui);
  await signInWithToken(page, sandbox);
  await choosePortfolio(page, 'Street');
  const line = page.locator('#watch-folders li');
  await line.filter({ hasText: `Scanning ${hot} every 0.2 s, as asked.` }).waitFor();
  assert.equal(await line.getAttribute('data-state'), 'scanning');

  await dropPhoto(staging, hot, 'cliff.jpg', 3);
  await page.locator('.photo[data-state="published"]', { hasText: 'cliff.jpg' }).waitFor();
  assert.equal((await sandbox.admin('GET', 'media')).length, 1);

  // Only the newest card stays (here one, as asked); the count goes on counting them all.
  await dropPhoto(staging, hot, 'dawn.jpg', 0);
  await page.locator('.photo[data-state="published"]', { hasText: 'dawn.jpg' }).waitFor();
  await page.locator('#watch-count', { hasText: '2 published' }).waitFor();
  await page.locator('.photo', { hasText: 'cliff.jpg' }).waitFor({ state: 'detached' });
  assert.deepEqual(await page.locator('.photo-name').allTextContents(), ['dawn.jpg']);
  assert.equal((await sandbox.admin('GET', 'media')).length, 2);

  // A second run cannot hand a watch to the page that runs: it says so, and fails.
  const again = await ui.again(['--no-browser', '--watch', hot]);
  assert.equal(again.code, 1);
  assert.match(again.output, /running already and cannot take on folders to watch/);

  // Ctrl-C stops the watch and the program.
  assert.equal(await ui.stop(), 0);
});

test('a watched photo refused after its retry says why, although a batch of the page was stopped before', async () => {
  const sandbox = await Sandbox.start();
  const { hot, staging } = folders();
  const named = [];
  for (const [i, name] of ['photo-1.jpg', 'photo-2.jpg'].entries()) {
    named.push(await makePhoto(staging, name, 480, 360, i));
  }
  const { ui, page, watch } = await watchingPage(sandbox, hot, ['--jobs', '1', '--linger', '0', ...named]);

  // The page's batch is stopped while its first photo is in flight; the watch goes on.
  await sandbox.admin('POST', 'faults', { path: '/api/v1/media', count: 1, delay_ms: 3000 });
  await page.getByLabel('Select all').check();
  await page.getByRole('button', { name: 'Publish 2 photos' }).click();
  await page.locator('.photo[data-state="publishing"]').waitFor();
  await page.getByRole('button', { name: 'Stop', exact: true }).click();
  const summary = page.locator('#summary');
  await summary.getByRole('heading', { name: 'Done: 2 photos — 1 published, 1 not published' }).waitFor();
  await watch.getByRole('heading', { name: 'Watching', exact: true }).waitFor();

  // A watched photo fails for a passing reason, is tried again, and is then refused for good.
  await sandbox.admin('POST', 'faults', { path: '/api/v1/media', count: 1, status: 503, body: '{}' });
  await sandbox.admin('POST', 'faults', {
    path: '/api/v1/media',
    count: 1,
    status: 422,
    body: JSON.stringify({ error: 'Upload rejected', code: 'upload_rejected' }),
  });
  await dropPhoto(staging, hot, 'dunes.jpg', 0);
  await page.locator('.photo[data-state="failed"]', { hasText: 'dunes.jpg' }).waitFor();
  assert.match(await card(page, 'dunes.jpg').locator('.detail').textContent(), /Upload rejected/);
  await page.locator('#watch-count', { hasText: '0 published, 1 failed' }).waitFor();
  const counters = await sandbox.admin('GET', 'counters');
  assert.equal(counters['POST /api/v1/media'], 3, 'photo-1, then dunes.jpg twice');
  // Only Stop watching ends the watch.
  await dropPhoto(staging, hot, 'harbour.jpg', 1);
  await page.locator('.photo[data-state="published"]', { hasText: 'harbour.jpg' }).waitFor();
  await page.getByRole('button', { name: 'Stop watching' }).click();
  await watch.getByRole('heading', { name: 'Watch stopped' }).waitFor();
  // The page's own batch left a photo not published, which is the page's to tell; the watched
  // photo refused for good fails the program, though the watch was stopped on the page and the
  // program ended by itself once the page was closed.
  await page.close();
  assert.equal(await ui.exited, 1);
  // Where the program was started, the reason for it.
  assert.match(ui.output, /^Watch stopped: 1 published, 1 failed\.$/m);
});

test('Stop watching leaves a watched photo that waits for its retry not published, in words that say so', async () => {
  const sandbox = await Sandbox.start();
  const { hot, staging } = folders();
  // One photo at a time, and retries a long way off: the second photo takes the worker while the
  // first waits for its retry.
  const { ui, page, watch } = await watchingPage(sandbox, hot, ['--jobs', '1', '--retry-wait', '30']);

  // The first upload fails for a passing reason once the other photo has joined the watch's batch;
  // the second takes its time, so that Stop comes while the first waits.
  await sandbox.admin('POST', 'faults', { path: '/api/v1/media', count: 1, delay_ms: 3000, status: 503, body: '{}' });
  await sandbox.admin('POST', 'faults', { path: '/api/v1/media', count: 1, delay_ms: 8000 });
  await makePhoto(staging, 'cliff.jpg', 1200, 800, 0);
  await makePhoto(staging, 'dawn.jpg', 1200, 800, 1);
  for (const name of ['cliff.jpg', 'dawn.jpg']) fs.renameSync(path.join(staging, name), path.join(hot, name));
  const waiting = page.locator('.photo[data-state="retrying"]');
  await waiting.waitFor();
  await page.locator('.photo[data-state="publishing"]').waitFor();
  const name = await waiting.locator('.photo-name').textContent();
  const other = name === 'cliff.jpg' ? 'dawn.jpg' : 'cliff.jpg';

  await page.getByRole('button', { name: 'Stop watching' }).click();
  await watch.getByRole('heading', { name: 'Watch stopped' }).waitFor();
  assert.equal(await card(page, name).getAttribute('data-state'), 'skipped');
  assert.equal(await card(page, name).locator('.detail').textContent(), 'Not tried again: publishing was stopped.');
  // The photo in flight was let finish.
  assert.equal(await card(page, other).getAttribute('data-state'), 'published');
  assert.equal(await page.locator('#watch-count').textContent(), '1 published, 1 left for the next start');
  // A photo left for the next start has not failed.
  assert.equal(await ui.stop(), 0);
});

test('a watch that stops of its own accord leaves no card waiting for a retry that will not come', async () => {
  const sandbox = await Sandbox.start();
  const { hot, staging } = folders();
  const { ui, page, watch } = await watchingPage(sandbox, hot, ['--jobs', '1', '--retry-wait', '30']);

  // No place for journals: the first photo's batch goes without one. The service fails it for a
  // passing reason, every time.
  const state = path.join(ui.home, 'state', 'plinthmark');
  const journals = path.join(state, 'batches');
  fs.rmSync(journals, { recursive: true, force: true });
  fs.writeFileSync(journals, 'in the way\n');
  await sandbox.admin('POST', 'faults', { path: '/api/v1/media', count: 1000, status: 503, body: '{}' });
  await dropPhoto(staging, hot, 'cliff.jpg', 0);
  await page.locator('.photo[data-state="retrying"]', { hasText: 'cliff.jpg' }).waitFor();

  // The journals' place is back, and the watch's record is replaced by a folder: the next photo
  // begins a journalled batch, which the record cannot name, and the watch stops at once.
  fs.rmSync(journals);
  const watches = path.join(state, 'watches');
  const records = fs.readdirSync(watches).filter((name) => name.endsWith('.json'));
  assert.equal(records.length, 1);
  fs.rmSync(path.join(watches, records[0]));
  fs.mkdirSync(path.join(watches, records[0], 'in-the-way'), { recursive: true });
  await dropPhoto(staging, hot, 'dawn.jpg', 1);
  await watch.getByRole('heading', { name: 'Watch stopped' }).waitFor();
  assert.match(await page.locator('#watch-message').textContent(), /Cannot keep the watch's record/);

  assert.equal(await card(page, 'cliff.jpg').getAttribute('data-state'), 'skipped');
  assert.equal(await card(page, 'cliff.jpg').locator('.detail').textContent(), 'Not tried again: publishing was stopped.');
  assert.equal(await page.locator('.photo[data-state="retrying"]').count(), 0);
  assert.equal(await page.locator('#watch-count').textContent(), '0 published, 2 left for the next start');
  // The count a tab connecting now is given agrees with the cards.
  const { watch: view } = await pageState(page);
  assert.equal(view.phase, 'stopped');
  assert.deepEqual(view.count, { published: 0, failed: 0, at_work: 0, not_started: 1, left_alone: 0 });
  // Nothing failed for good, yet the watch did not run its course: Ctrl-C ends the program with a
  // failure.
  assert.equal(await ui.stop(), 1);
  assert.match(ui.output, /^Watch stopped: 0 published, 0 failed, 2 left for the next start\.$/m);
});

test('a watch that cannot begin says why on the page and on the terminal, and fails the program', async () => {
  const sandbox = await Sandbox.start();
  const { hot } = folders();
  const ui = await PlinthmarkUI.start(['--watch', hot], { env: sandbox.clientEnv });
  const context = await launchBrowser(sandbox.browserArgs);
  const page = await openPage(context, ui);
  const watch = page.locator('#watch');
  await watch.getByRole('heading', { name: 'Waiting to watch' }).waitFor();

  // The folder goes while the watch waits for a portfolio: once one is chosen, there is nothing to
  // watch.
  fs.rmdirSync(hot);
  await signInWithToken(page, sandbox);
  await choosePortfolio(page, 'Street');
  await watch.getByRole('heading', { name: 'Watch stopped' }).waitFor();
  assert.equal(await page.locator('#watch-message').textContent(), `No such folder: ${hot}.`);
  // The page goes on serving, and the program fails when it is stopped.
  assert.equal(await ui.stop(), 1);
  assert.match(ui.output, new RegExp(`not watching: No such folder: ${hot}\\.`));
});
