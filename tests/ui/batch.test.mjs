// A batch the user can steer and read, against the sandbox with scripted faults: a failure tried
// again stays in its photo's card and counts once; a refused token is said once, and named in the
// account panel with what to do; Stop, removing a photo, selecting the failed and publishing them
// again; and a summary that says what became of every photo.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { after, test } from 'node:test';
import { promisify } from 'node:util';

import { buildDir, cleanUp, readyToPublish } from './harness.mjs';

after(cleanUp);

// Records everything the page shows of the batch as it changes: each text of the progress line, each
// state and detail of each card, and the most messages the banner held at once.
async function watch(page) {
  await page.evaluate(() => {
    window.seen = { progress: [], cards: [], bannerMost: 0 };
    const look = () => {
      const progress = document.getElementById('batch-progress-text').textContent;
      if (progress && window.seen.progress.at(-1) !== progress) window.seen.progress.push(progress);
      for (const card of document.querySelectorAll('.photo')) {
        const name = card.querySelector('.photo-name').textContent;
        const entry = `${name}|${card.dataset.state}|${card.querySelector('.detail').textContent}`;
        if (!window.seen.cards.includes(entry)) window.seen.cards.push(entry);
      }
      window.seen.bannerMost = Math.max(window.seen.bannerMost, document.querySelectorAll('.banner-item').length);
    };
    const everything = { subtree: true, childList: true, characterData: true, attributes: true };
    new MutationObserver(look).observe(document.body, everything);
  });
  return () => page.evaluate(() => window.seen);
}

test('a failure tried again stays in its card, counts once, and raises nothing', async () => {
  const { sandbox, page } = await readyToPublish(1);
  // Unavailable once; then slow, so that the page is seen between the two attempts.
  await sandbox.admin('POST', 'faults', { path: '/api/v1/media', count: 1, status: 503, body: '{}' });
  await sandbox.admin('POST', 'faults', { path: '/api/v1/media', count: 1, delay_ms: 2000 });
  const seen = await watch(page);

  await page.getByLabel('Select all').check();
  await page.getByRole('button', { name: 'Publish 1 photo' }).click();
  await page.locator('#summary').getByRole('heading', { name: 'Done: 1 photo — 1 published' }).waitFor();

  const { progress, cards, bannerMost } = await seen();
  assert.ok(
    cards.some((card) => /^photo-1\.jpg\|retrying\|.*503.*\n.*attempt 2 of 4/s.test(card)),
    `the card showed the failure while it waited to be tried again: ${cards.join(' / ')}`,
  );
  assert.equal(bannerMost, 0, 'a banner for a failure that was tried again');
  for (const text of progress) {
    assert.doesNotMatch(text, /failed/, text);
    if (/1 done/.test(text)) assert.match(text, /1 published/, text);
  }
  assert.equal(await page.locator('.photo .detail').textContent(), 'On attempt 2.');
  assert.equal(await page.locator('#summary .summary-detail').textContent(), 'On attempt 2.');
  assert.equal((await sandbox.admin('GET', 'media')).length, 1);
});

test('a refused token is said once, and named in the account panel with what to do', async () => {
  const { sandbox, page } = await readyToPublish(4);
  await sandbox.admin('POST', 'faults', {
    path: '/api/v1/media',
    count: 4,
    status: 401,
    body: JSON.stringify({ error: 'invalid_token' }),
  });
  const seen = await watch(page);

  await page.getByLabel('Select all').check();
  await page.getByRole('button', { name: 'Publish 4 photos' }).click();
  await page.locator('#summary').getByRole('heading', { name: 'Done: 4 photos — 0 published, 4 failed' }).waitFor();
  assert.equal((await seen()).bannerMost, 1);
  assert.equal(await page.locator('.banner-item').count(), 1);
  const note = page.locator('.panel', { hasText: 'Account' }).locator('.account-note');
  assert.equal(await note.textContent(), 'The service refused the token: enter a new one or connect.');

  // A new token: the note goes, and the failed go through.
  const token = await sandbox.personalAccessToken();
  await page.getByLabel('Personal access token (development)', { exact: true }).fill(token);
  await page.getByLabel('Personal access token (development)', { exact: true }).press('Enter');
  await note.waitFor({ state: 'detached' });
  await page.getByRole('button', { name: 'Publish the 4 unpublished again' }).click();
  await page.locator('#summary').getByRole('heading', { name: 'Done: 4 photos — 4 published' }).waitFor();
  assert.equal((await sandbox.admin('GET', 'media')).length, 4);
});

test('Stop finishes the photo in flight and starts no more; the rest are selected, removed, published again', async () => {
  const { sandbox, page, names } = await readyToPublish(4, { jobs: 1 });
  await sandbox.admin('POST', 'faults', { path: '/api/v1/media', count: 1, delay_ms: 3000 });

  await page.getByLabel('Select all').check();
  await page.getByRole('button', { name: 'Publish 4 photos' }).click();
  await page.locator('.photo[data-state="publishing"]').waitFor();
  // A photo the batch still has to do cannot be taken away from it.
  assert.ok(await page.getByRole('button', { name: `Remove ${names[3]}` }).isDisabled());
  await page.getByRole('button', { name: 'Stop' }).click();
  await page.getByText('Stopping: the photos in progress finish, no others start.').waitFor();
  assert.ok(await page.getByRole('button', { name: 'Stopping…' }).isDisabled());

  const summary = page.locator('#summary');
  await summary.getByRole('heading', { name: 'Done: 4 photos — 1 published, 3 not published' }).waitFor();
  assert.deepEqual(await summary.locator('.badge').allTextContents(), [
    'published',
    'not published',
    'not published',
    'not published',
  ]);
  assert.deepEqual(
    await summary.locator('.summary-detail').allTextContents(),
    Array(3).fill('Not started: publishing was stopped.'),
  );
  assert.ok(
    (await summary.getByRole('link', { name: 'Open the portfolio on Plinthmark' }).getAttribute('href')).startsWith(
      `${sandbox.baseURL}/dashboard/portfolio/`,
    ),
  );

  await page.getByLabel('Select all').uncheck();
  await page.getByRole('button', { name: 'Select failed' }).click();
  await page.getByText('3 of 4 selected').waitFor();
  await page.getByRole('button', { name: `Remove ${names[3]}` }).click();
  await page.getByText('2 of 3 selected').waitFor();
  assert.deepEqual(await page.locator('.photo-name').allTextContents(), names.slice(0, 3));

  await page.getByRole('button', { name: 'Publish 2 photos' }).click();
  await summary.getByRole('heading', { name: 'Done: 2 photos — 2 published' }).waitFor();
  assert.deepEqual(await summary.locator('.summary-name').allTextContents(), names.slice(1, 3));
  assert.equal((await sandbox.admin('GET', 'media')).length, 3);
});

// `plinthmark batches` over and over while the page publishes: each listing opens the page's
// journal and closes it again, and none may cut the log the page is writing.
test('listing batches over and over while the page publishes leaves its journal whole', async () => {
  const { sandbox, ui, page } = await readyToPublish(4, { jobs: 1 });
  await sandbox.admin('POST', 'faults', { path: '/api/v1/media', count: 4, delay_ms: 250 });
  const batches = async () => {
    const { stdout } = await promisify(execFile)(path.join(buildDir, 'plinthmark'), ['batches', '--json'], {
      env: ui.env,
    });
    return JSON.parse(stdout).batches;
  };

  await page.getByLabel('Select all').check();
  await page.getByRole('button', { name: 'Publish 4 photos' }).click();
  let ended = false;
  const done = page
    .locator('#summary')
    .getByRole('heading', { name: 'Done: 4 photos — 4 published' })
    .waitFor()
    .finally(() => (ended = true));
  let listings = 0;
  while (!ended) {
    await batches();
    listings++;
  }
  await done;
  assert.ok(listings > 3, `only ${listings} listings came while the page published`);
  const listed = await batches();
  assert.equal(listed.length, 1);
  assert.equal(listed[0].published, 4, 'the journal lost what was written after a listing');
  assert.equal(listed[0].left, 0);
  assert.equal((await sandbox.admin('GET', 'media')).length, 4);
});
