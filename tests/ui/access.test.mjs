// A page for everyone: axe-core finds nothing against WCAG 2.1 AA in each state the page is met in
// (photos drawn, a rendering choice refused, a batch running, a photo failed, a folder watched, light
// and dark); a keyboard reaches every control, moves through the portfolio list without choosing, and
// stays on the control it is on across redraws and where it goes on from after each action; the
// layout reflows at 320 px and at 200% zoom without hiding the field the user is on; the focus ring on
// a photo shows whatever the photo.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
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
  readyToPublish,
  scratchFolder,
  signInWithToken,
} from './harness.mjs';

after(cleanUp);

const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// What axe-core finds against WCAG 2.1 A and AA (and that a link's or button's name starts with its
// visible words), one line per rule with the elements it found.
async function violations(page) {
  // Evaluated, not added as a script: the page's own policy allows no script but its own.
  await page.evaluate(axeSource);
  return page.evaluate(async () => {
    const result = await window.axe.run(document, {
      runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] },
      rules: { 'label-content-name-mismatch': { enabled: true } },
    });
    return result.violations.map(
      (rule) => `${rule.id}: ${rule.nodes.map((node) => `${node.target.join(' ')} (${node.failureSummary})`).join('; ')}`,
    );
  });
}

async function assertAccessible(page, when) {
  assert.deepEqual(await violations(page), [], when);
}

// The relative luminance contrast of two colours as the browser gives them ("rgb(r, g, b)").
function contrast(a, b) {
  const luminance = (colour) => {
    const [r, g, b] = colour.match(/[\d.]+/g).slice(0, 3).map((value) => {
      const c = Number(value) / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const [high, low] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (high + 0.05) / (low + 0.05);
}

const focusedId = (page) => page.evaluate(() => document.activeElement?.id || document.activeElement?.className || 'body');

test('no violation with photos drawn, during a batch, after a failed photo, light and dark; focus goes on after each action', async () => {
  const { sandbox, page, names } = await readyToPublish(3, { jobs: 1 });
  for (const name of names) await page.getByRole('img', { name }).waitFor();
  await assertAccessible(page, 'photos drawn');
  await page.emulateMedia({ colorScheme: 'dark' });
  await assertAccessible(page, 'photos drawn, dark');
  await page.emulateMedia({ colorScheme: 'light' });

  // The rendering choices by keyboard: an arrow chooses, the host's answer redraws the choices, and
  // the focus stays on the list; the sidebar passes with them, and with a refusal shown beside them.
  const metadata = page.getByLabel('Metadata kept');
  await metadata.focus();
  const chosen = page.waitForResponse((reply) => reply.url().endsWith('/api/rendering') && reply.status() === 200);
  await page.keyboard.press('ArrowDown');
  await chosen;
  await page.locator('#rendering[aria-busy="false"]').waitFor();
  assert.equal(await metadata.inputValue(), 'all');
  assert.equal(await focusedId(page), 'rendering-metadata');
  await metadata.evaluate((select) => {
    select.append(new Option('Unknown', 'unknown'));
    select.value = 'unknown';
    select.dispatchEvent(new Event('change'));
  });
  await page.locator('#rendering-message').waitFor();
  assert.equal(await metadata.inputValue(), 'all');
  await assertAccessible(page, 'a rendering choice refused');
  await page.emulateMedia({ colorScheme: 'dark' });
  await assertAccessible(page, 'a rendering choice refused, dark');
  await page.emulateMedia({ colorScheme: 'light' });

  // Publish by keyboard: the focus goes to Stop, which the batch now offers.
  await sandbox.admin('POST', 'faults', { path: '/api/v1/media', count: 1, delay_ms: 2500 });
  await sandbox.admin('POST', 'faults', {
    path: '/api/v1/media',
    count: 1,
    status: 413,
    body: JSON.stringify({ error: 'file_too_large', error_description: 'The file is too large.' }),
  });
  await sandbox.admin('POST', 'faults', { path: '/api/v1/media', count: 1, delay_ms: 2500 });
  await page.getByLabel('Select all').check();
  await page.getByRole('button', { name: 'Publish 3 photos' }).focus();
  await page.keyboard.press('Enter');
  await page.locator('.photo[data-state="publishing"]').waitFor();
  await page.getByRole('progressbar', { name: 'Photos done' }).waitFor();
  assert.equal(await focusedId(page), 'stop');
  await assertAccessible(page, 'during a batch');

  // A failed photo: its card, the banner, the summary; light and dark.
  const summary = page.locator('#summary');
  await summary.getByRole('heading', { name: /^Done: 3 photos/ }).waitFor();
  assert.equal(await page.locator('.photo[data-state="failed"]').count(), 1);
  await page.locator('.banner-item').first().waitFor();
  await assertAccessible(page, 'after a failed photo');
  await page.emulateMedia({ colorScheme: 'dark' });
  await assertAccessible(page, 'after a failed photo, dark');
  await page.emulateMedia({ colorScheme: 'light' });

  // Publish again, then Stop, by keyboard: Stop takes the focus from the button that went, keeps it
  // while it stops, and gives it to the summary once the batch has ended.
  // The upload is held until the Stop has been seen, however busy the machine.
  await sandbox.admin('POST', 'faults', { path: '/api/v1/media', count: 1, delay_ms: 120000 });
  await page.getByRole('button', { name: 'Publish the 1 unpublished again' }).focus();
  await page.keyboard.press('Enter');
  await page.locator('#stop:focus').waitFor();
  await page.keyboard.press('Enter');
  await page.getByRole('button', { name: 'Stopping…' }).waitFor();
  assert.equal(await focusedId(page), 'stop');
  await sandbox.admin('DELETE', 'faults');
  await summary.getByRole('heading', { name: /^Done: 1 photo/ }).waitFor();
  await page.locator('#summary-heading:focus').waitFor();

  // Dismiss: the focus goes to the next message, and after the last to the photos, never to the top
  // of the page.
  while ((await page.locator('.banner-item').count()) > 0) {
    const left = (await page.locator('.banner-item').count()) - 1;
    await page.locator('.banner-close').first().focus();
    await page.keyboard.press('Enter');
    await page.waitForFunction((count) => document.querySelectorAll('.banner-item').length === count, left);
    assert.equal(await focusedId(page), left > 0 ? 'banner-close' : 'photos-heading');
  }

  // Remove: the focus goes to the photo beside it.
  await page.getByRole('button', { name: `Remove ${names[0]}` }).focus();
  await page.keyboard.press('Enter');
  await page.locator('.photo', { hasText: names[0] }).waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), `Select ${names[1]}`);
});

test('a keyboard reaches every control, moves through the portfolio list without choosing, and keeps its place', async () => {
  const { sandbox, page } = await readyToPublish(2);
  const portfolio = page.getByLabel('Portfolio');
  const chosen = () => page.locator('#field-action-portfolio-id option:checked').textContent();

  // Every control, from the top of the page, in order, and round again.
  await page.locator('body').focus();
  const reached = new Set();
  for (let i = 0; i < 40; i++) {
    await page.keyboard.press('Tab');
    reached.add(await page.evaluate(() => {
      const active = document.activeElement;
      return active.id || active.getAttribute('aria-label') || active.textContent.trim();
    }));
  }
  const controls = await page.evaluate(() =>
    [...document.querySelectorAll('button, input, select, a[href]')]
      .filter((control) => !control.disabled && control.checkVisibility())
      .map((control) => control.id || control.getAttribute('aria-label') || control.textContent.trim()),
  );
  assert.ok(controls.length > 8, controls.join(', '));
  assert.deepEqual(controls.filter((control) => !reached.has(control)), []);

  // Arrow keys move through the list: nothing is chosen, nothing is sent, the list stays the user's.
  const before = await chosen();
  await portfolio.focus();
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.locator('.panels').getAttribute('aria-busy'), 'false');
  assert.equal(await focusedId(page), 'field-action-portfolio-id');
  assert.ok(await portfolio.isEnabled());
  // Enter chooses it; the redraw that follows leaves the focus where it was.
  const moved = await page.evaluate(() => document.activeElement.selectedOptions[0].textContent);
  assert.notEqual(moved, before);
  await page.keyboard.press('Enter');
  await page.locator('#field-action-portfolio-id option:checked', { hasText: moved }).waitFor({ state: 'attached' });
  await page.locator('.panels[aria-busy="false"]').waitFor();
  assert.equal(await focusedId(page), 'field-action-portfolio-id');
  assert.equal(await chosen(), moved);
  // Leaving the list chooses what it was moved to.
  await page.keyboard.press('ArrowUp');
  const left = await page.evaluate(() => document.activeElement.selectedOptions[0].textContent);
  await page.keyboard.press('Tab');
  await page.locator('#field-action-portfolio-id option:checked', { hasText: left }).waitFor({ state: 'attached' });
  await page.locator('.panels[aria-busy="false"]').waitFor();
  assert.equal(await chosen(), left);

  // A redraw never takes the field the user is in, nor disables it: while they type in the base URL,
  // an edit (the same address sent again, as another tab could) has the panels drawn again, busy and
  // then not.
  const baseURL = page.getByLabel('Base URL', { exact: true });
  await baseURL.focus();
  await page.keyboard.press('End');
  await page.keyboard.type('/typing');
  await page.evaluate(() => {
    window.lostFocus = 0;
    window.redraws = 0;
    new MutationObserver((changes) => {
      if (changes.some((change) => change.target.id === 'panels' && change.type === 'childList')) window.redraws += 1;
      if (document.activeElement?.id !== 'field-account-base-url' || document.activeElement.disabled) window.lostFocus += 1;
    }).observe(document.getElementById('panels'), { subtree: true, childList: true, attributes: true });
  });
  await page.evaluate(
    (address) =>
      fetch('/api/panels/account/base-url', {
        method: 'POST',
        headers: { 'X-Plinthmark-Session': sessionStorage.getItem('plinthmark-session'), 'Content-Type': 'application/json' },
        body: JSON.stringify({ value: address }),
      }),
    sandbox.baseURL,
  );
  await page.waitForFunction(() => window.redraws >= 2 && document.getElementById('panels').getAttribute('aria-busy') === 'false');
  assert.equal(await page.evaluate(() => window.lostFocus), 0);
  assert.equal(await focusedId(page), 'field-account-base-url');
  assert.match(await baseURL.inputValue(), /\/typing$/);

  // A control that goes with its own edit (Remove, once nothing is stored) leaves the focus in its
  // field rather than at the top of the page.
  await page.getByRole('button', { name: 'Remove the Personal access token (development)' }).focus();
  await page.keyboard.press('Enter');
  await page.getByPlaceholder('Not set').waitFor();
  await page.locator('.panels[aria-busy="false"]').waitFor();
  assert.equal(await focusedId(page), 'field-account-personal-access-token');
});

test('the focus ring on a photo shows whatever the photo, and every focus ring stands out from the page', async () => {
  const folder = scratchFolder();
  const ui = await PlinthmarkUI.start([await makePhoto(folder, 'night.png', 400, 300, 2)]);
  const context = await launchBrowser();
  const page = await openPage(context, ui);
  await page.getByRole('img', { name: 'night.png' }).waitFor();
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.getByRole('button', { name: 'Remove night.png' }).focus();
    await page.keyboard.press('Shift+Tab');
    const ring = await page.evaluate(() => {
      const style = getComputedStyle(document.activeElement);
      return { label: document.activeElement.getAttribute('aria-label'), outline: style.outlineColor,
               width: parseFloat(style.outlineWidth), offset: parseFloat(style.outlineOffset), shadow: style.boxShadow };
    });
    assert.equal(ring.label, 'Select night.png');
    // Two bands, each at least 2 px, far enough apart that one of them stands out on any photo.
    const band = /^(rgba?\([^)]*\)) 0px 0px 0px ([\d.]+)px$/.exec(ring.shadow);
    assert.ok(band, ring.shadow);
    assert.ok(ring.width >= 2 && Number(band[2]) - ring.width - ring.offset >= 2, JSON.stringify(ring));
    assert.ok(contrast(ring.outline, band[1]) >= 9, JSON.stringify(ring));

    // The ring of every other control against the page and the panels.
    const colours = await page.evaluate(() => {
      const style = getComputedStyle(document.documentElement);
      const probe = document.createElement('span');
      document.body.append(probe);
      const resolve = (name) => {
        probe.style.color = style.getPropertyValue(name);
        return getComputedStyle(probe).color;
      };
      const out = Object.fromEntries(['--accent', '--bg', '--surface', '--surface-2'].map((name) => [name, resolve(name)]));
      probe.remove();
      return out;
    });
    for (const background of ['--bg', '--surface', '--surface-2']) {
      assert.ok(contrast(colours['--accent'], colours[background]) >= 3, `${scheme} ${background}`);
    }
  }
});

test('the layout reflows at 320 px and at 200% zoom, and a focused field is never hidden', async () => {
  const { page } = await readyToPublish(4);
  await page.getByLabel('Select all').check();
  for (const [width, height] of [
    [320, 640],
    [640, 410], // 1280 × 820 at 200%
  ]) {
    await page.setViewportSize({ width, height });
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), `${width} px`);
    // Far down the photos, then back to a field of the panels by keyboard.
    await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    await page.getByRole('button', { name: 'Add photos…' }).focus();
    await page.getByLabel('Base URL', { exact: true }).focus();
    const uncovered = await page.evaluate(() => {
      const field = document.activeElement;
      const box = field.getBoundingClientRect();
      const x = box.left + Math.min(box.width / 2, 20);
      const y = box.top + box.height / 2;
      return y > 0 && y < window.innerHeight && field.contains(document.elementFromPoint(x, y));
    });
    assert.ok(uncovered, `the focused field is hidden at ${width} px`);
  }
});

test('no violation in the watch view, light and dark, and Stop watching leaves the focus in the box', async () => {
  const sandbox = await Sandbox.start();
  const hot = path.join(scratchFolder(), 'hot');
  fs.mkdirSync(hot);
  const ui = await PlinthmarkUI.start(['--watch', hot, '--settle', '0.1'], { env: sandbox.clientEnv });
  const context = await launchBrowser(sandbox.browserArgs);
  const page = await openPage(context, ui);
  await signInWithToken(page, sandbox);
  await choosePortfolio(page, 'Street');
  const staging = scratchFolder();
  const photo = await makePhoto(staging, 'dunes.jpg', 600, 400, 0);
  fs.renameSync(photo, path.join(hot, 'dunes.jpg'));
  fs.writeFileSync(path.join(hot, 'notes.txt'), 'call the client\n');
  await page.locator('.photo[data-state="published"]').waitFor();
  await page.locator('#watch-left-alone-list li').waitFor();
  await assertAccessible(page, 'watching');
  await page.emulateMedia({ colorScheme: 'dark' });
  await assertAccessible(page, 'watching, dark');

  await page.getByRole('button', { name: 'Stop watching' }).focus();
  await page.keyboard.press('Enter');
  await page.getByRole('heading', { name: 'Watch stopped' }).waitFor();
  assert.equal(await focusedId(page), 'watch-heading');
  await assertAccessible(page, 'watch stopped, dark');
});
