// The page's session over its life: a tab that lost it gets back in through plinthmark ui run again,
// without a restart; a tab beyond as many as it serves is told why; and once the program has stopped,
// by Ctrl-C or by a kill, nothing on the page can be pressed and the page says why.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, test } from 'node:test';

import { PlinthmarkUI, addressIn, cleanUp, launchBrowser, makePhoto, openPage, scratchFolder } from './harness.mjs';

after(cleanUp);

const enabledControls = 'button:enabled, input:enabled, select:enabled';

test('plinthmark ui run again gives a fresh one-time address for the running page, and its photos', async () => {
  const folder = scratchFolder();
  const first = await makePhoto(folder, 'first.jpg', 800, 600, 0);
  const later = await makePhoto(folder, 'later.jpg', 600, 800, 1);
  const ui = await PlinthmarkUI.start([first]);
  const mine = await launchBrowser();
  const page = await openPage(mine, ui);

  // Another browser, which has no session, is let in by the address of a second run.
  const other = await launchBrowser();
  const again = await ui.again([later]);
  assert.equal(again.code, 0, again.output);
  const fresh = addressIn(again.opener);
  assert.match(again.output, /running already/);
  // Not on a terminal, the output may end in a log that others read: the secret stays in the
  // private opener file, which the output names.
  for (const said of [ui.output, again.output]) assert.doesNotMatch(said, /#secret=/);
  assert.ok(again.output.includes(new URL(again.opener).pathname), again.output);
  assert.notEqual(fresh, addressIn(ui.opener));
  assert.match(again.output, /1 photo joined it/);
  const theirs = await openPage(other, ui, again.opener);
  // The photos named the second time joined the page, in every tab.
  for (const tab of [page, theirs]) {
    await tab.locator('.photo').nth(1).waitFor();
    assert.deepEqual(await tab.locator('.photo-name').allTextContents(), ['first.jpg', 'later.jpg']);
  }

  // Printed only, when asked; it works once.
  const printed = await ui.again(['--no-browser']);
  assert.equal(printed.code, 0, printed.output);
  const address = printed.output.match(/(http:\/\/127\.0\.0\.1:\d+\/#secret=[0-9a-f]{64})/)[1];
  const third = await other.newPage();
  await third.goto(address);
  await third.locator('.panel').first().waitFor();
  const fourth = await other.newPage();
  await fourth.goto(address);
  await fourth.getByText('has been used already').waitFor();

  // A photo that is not there is a usage error of the second run, and nothing reaches the page.
  const missing = await ui.again(['--no-browser', path.join(folder, 'nowhere.jpg')]);
  assert.equal(missing.code, 2, missing.output);
  assert.equal(await page.locator('.photo').count(), 2);
});

test('a tab beyond as many as the page serves is told why, and comes in by itself once another closes', async () => {
  const ui = await PlinthmarkUI.start([]);
  const context = await launchBrowser();
  const page = await openPage(context, ui);
  // Tabs opened from the page take its session with them, as a duplicated tab does.
  const tabs = [page];
  for (let i = 0; i < 4; i++) {
    const [tab] = await Promise.all([context.waitForEvent('page'), page.evaluate(() => window.open('/'))]);
    tabs.push(tab);
  }
  for (const tab of tabs.slice(0, 4)) await tab.locator('.panel').first().waitFor();
  const fifth = tabs[4];
  await fifth.getByText('open in as many tabs as it serves').waitFor();
  assert.equal(await fifth.locator(enabledControls).count(), 0);
  // It says one thing: why it waits, and that it comes in by itself; nothing of a page that works.
  assert.equal(
    await fifth.locator('#gate-message').textContent(),
    'plinthmark ui is open in as many tabs as it serves. This one comes in by itself as soon as one of them closes.',
  );
  assert.equal(await fifth.locator('#connection').textContent(), 'Waiting for another tab to close');
  for (const what of ['No photos yet', 'Add photos…', 'Photos']) {
    assert.equal(await fifth.getByText(what, { exact: true }).isVisible(), false, what);
  }

  await tabs[1].close();
  await fifth.locator('.panel').first().waitFor();
  await fifth.locator('#gate').waitFor({ state: 'hidden' });
  assert.ok(await fifth.getByRole('button', { name: 'Add photos…' }).isEnabled());
});

test('a fresh address pasted into a tab that is not let in lets it in, without a reload', async () => {
  const ui = await PlinthmarkUI.start([]);
  const context = await launchBrowser();
  await openPage(context, ui);
  const tab = await context.newPage();
  await tab.goto(`${ui.origin}/`);
  await tab.getByRole('heading', { name: 'This tab is not let in' }).waitFor();

  const printed = await ui.again(['--no-browser']);
  const address = printed.output.match(/(http:\/\/127\.0\.0\.1:\d+\/#secret=[0-9a-f]{64})/)[1];
  // Only the part after '#' changes: the browser loads nothing by itself.
  await tab.goto(address);
  await tab.locator('.panel').first().waitFor();
  await tab.locator('#gate').waitFor({ state: 'hidden' });
  assert.equal(tab.url(), `${ui.origin}/`);
  assert.ok(await tab.getByRole('button', { name: 'Add photos…' }).isEnabled());
});

test('once plinthmark ui has stopped, by Ctrl-C or a kill, every control is disabled and the page says so', async () => {
  for (const signal of ['SIGINT', 'SIGKILL']) {
    const folder = scratchFolder();
    const ui = await PlinthmarkUI.start([await makePhoto(folder, 'left.jpg', 600, 400, 2)]);
    const context = await launchBrowser();
    const page = await openPage(context, ui);
    await page.getByRole('img', { name: 'left.jpg' }).waitFor();
    assert.ok((await page.locator(enabledControls).count()) > 0);

    ui.process.kill(signal);
    await ui.exited;
    await page.getByRole('heading', { name: 'plinthmark ui has stopped' }).waitFor();
    await page.getByText('Run plinthmark ui again').waitFor();
    assert.equal(await page.locator(enabledControls).count(), 0, signal);
    // What was on the page stays in view.
    assert.equal(await page.locator('.photo-name').textContent(), 'left.jpg');
  }
});
