// How photos are rendered, chosen on the page: the sidebar shows what the next batch goes by (the
// run's own choice, else the stored one), a change there is what the service receives from the next
// batch on and is remembered for every face; raw files show real thumbnails, dropped or named.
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
  openPage,
  scratchFolder,
  signInWithToken,
} from './harness.mjs';

after(cleanUp);

const run = promisify(execFile);

// A file the fixture generator writes: a DNG from a mosaic, or a JPEG tagged with authorship and place.
async function fixture(folder, name, ...args) {
  fs.mkdirSync(folder, { recursive: true });
  const file = path.join(folder, name);
  await run(path.join(buildDir, 'plinthmark-fixture'), [...args.slice(0, 1), file, ...args.slice(1).map(String)]);
  return file;
}

// The stored choices, as the terminal shows them to the same user.
async function storedChoices(ui) {
  const { stdout } = await run(path.join(buildDir, 'plinthmark'), ['status', '--json'], { env: ui.env });
  const { raw, metadata } = JSON.parse(stdout);
  return { raw, metadata };
}

test('metadata chosen on the page is what the next batch sends, and it is remembered for every face', async () => {
  const sandbox = await Sandbox.start();
  const folder = path.join(scratchFolder(), 'tagged');
  const photo = await fixture(folder, 'harbour.jpg', 'tagged-jpeg', 640, 480);
  const authorship = ['Ada Lovelace', '(c) 2026 Ada Lovelace', 'Low tide at the harbour wall', 'seascape'];
  const original = fs.readFileSync(photo, 'latin1');
  for (const field of authorship) assert.ok(original.includes(field), `the fixture holds ${field}`);

  // The run chooses both; the page shows them, not the stored defaults.
  const ui = await PlinthmarkUI.start(['--raw', 'develop', '--metadata', 'all', folder], { env: sandbox.clientEnv });
  const context = await launchBrowser(sandbox.browserArgs);
  const page = await openPage(context, ui);
  const raw = page.getByLabel('Raw files');
  const metadata = page.getByLabel('Metadata kept');
  assert.equal(await raw.inputValue(), 'develop');
  assert.equal(await metadata.inputValue(), 'all');
  await signInWithToken(page, sandbox);
  await choosePortfolio(page, 'Landscapes');

  // A value the host does not know is refused, and changes nothing.
  const refused = await page.evaluate(async () => {
    const answers = [];
    for (const body of [{ metadata: 'gps' }, { raw: 1 }, {}, []]) {
      const reply = await fetch('/api/rendering', {
        method: 'POST',
        headers: { 'X-Plinthmark-Session': sessionStorage.getItem('plinthmark-session'), 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      });
      answers.push(reply.status);
    }
    return answers;
  });
  assert.deepEqual(refused, [400, 400, 400, 400]);
  // Nor without the page's session: a state-changing request is the page's own or nothing.
  const stranger = await page.evaluate(() =>
    fetch('/api/rendering', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"metadata":"none"}' })
      .then((reply) => reply.status),
  );
  assert.ok(stranger >= 400, String(stranger));
  assert.deepEqual(await storedChoices(ui), { raw: 'preview', metadata: 'authorship' });

  const stored = page.waitForResponse((reply) => reply.url().endsWith('/api/rendering') && reply.status() === 200);
  await metadata.selectOption('none');
  await stored;
  // Stored as `plinthmark set` stores it; the run's own choice of the other setting still holds.
  assert.deepEqual(await storedChoices(ui), { raw: 'preview', metadata: 'none' });
  assert.equal(await raw.inputValue(), 'develop');

  await page.getByLabel('Select all').check();
  await page.getByRole('button', { name: 'Publish 1 photo' }).click();
  await page.locator('.photo[data-state="published"]').waitFor();
  const [item] = await sandbox.admin('GET', 'media');
  const sent = fs.readFileSync(path.join(sandbox.data, 'media', `${item.id}.jpg`), 'latin1');
  for (const field of authorship) assert.ok(!sent.includes(field), `${field} was published`);
  assert.ok(!sent.includes('Exif'), 'an EXIF block was published');

  // A reload, and another tab, show the choice as it now is.
  await page.reload();
  await page.locator('.panel').first().waitFor();
  assert.equal(await page.getByLabel('Metadata kept').inputValue(), 'none');
  assert.equal(await page.getByLabel('Raw files').inputValue(), 'develop');
  assert.equal(await ui.stop(), 0);
});

test('raw files named on the command line or dropped on the page show real thumbnails', async () => {
  const folder = scratchFolder();
  const named = await fixture(folder, 'named.dng', 'dng', 600, 400, 600);
  const dropped = await fixture(folder, 'dropped.dng', 'dng', 600, 400, 0, 6);
  const ui = await PlinthmarkUI.start([named]);
  const context = await launchBrowser();
  const page = await openPage(context, ui);
  await drop(page, [{ name: 'dropped.dng', file: dropped }]);
  // One has a full-size preview; the other only the camera's small thumbnail, shown as it is, upright
  // (orientation 6 turns the 3:2 sensor to portrait).
  for (const [name, aspect] of [['named.dng', 3 / 2], ['dropped.dng', 2 / 3]]) {
    const thumbnail = page.getByRole('img', { name });
    await thumbnail.waitFor();
    await page.waitForFunction((img) => img.complete && img.naturalWidth > 0, await thumbnail.elementHandle());
    const [width, height] = await thumbnail.evaluate((img) => [img.naturalWidth, img.naturalHeight]);
    assert.ok(Math.max(width, height) >= 160 && Math.abs(width / height - aspect) < 0.02, `${name}: ${width}×${height}`);
  }
});
