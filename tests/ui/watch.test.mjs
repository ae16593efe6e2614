// plinthmark ui --watch: the hot folder behind the page. Photos moved into the watched folder appear
// as cards and are published once, files left alone are listed with why, the page says how each
// folder is watched, and its Stop watching ends the watch as Ctrl-C does.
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
