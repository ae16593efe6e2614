// The account panel on the page meets the host's rules as the command line does: the same table of
// base URLs (tests/fixtures/base_urls.json) is typed into the page's field, and a refused one leaves
// the old address in place, with the refusal's words beside the field.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { after, test } from 'node:test';

import { PlinthmarkUI, buildDir, cleanUp, launchBrowser } from './harness.mjs';

after(cleanUp);

const here = path.dirname(fileURLToPath(import.meta.url));
const table = JSON.parse(fs.readFileSync(path.join(here, '../fixtures/base_urls.json'), 'utf8'));

async function statusOf(ui) {
  const { stdout } = await promisify(execFile)(path.join(buildDir, 'plinthmark'), ['status', '--json'], { env: ui.env });
  return JSON.parse(stdout);
}

test('a base URL typed on the page meets the same rule as on the command line', async () => {
  const ui = await PlinthmarkUI.start([]);
  const browser = await launchBrowser();
  const page = await browser.newPage();
  await page.goto(ui.opener);
  await page.waitForURL(`${ui.origin}/`);
  const field = page.getByLabel('Base URL', { exact: true });
  const settled = page.locator('.panels[aria-busy="false"]');
  const type = async (text) => {
    await field.fill(text);
    await field.press('Enter');
    await settled.waitFor();
  };

  for (const { entry, accepted, says } of table.entries) {
    await type('http://127.0.0.1:9');
    await type(entry);
    const refusal = page.locator('.element[data-id="base-url"] .field-refusal');
    if (accepted) {
      assert.equal(await refusal.count(), 0, entry);
      assert.notEqual(await field.inputValue(), 'http://127.0.0.1:9', entry);
    } else {
      assert.match(await refusal.textContent(), new RegExp(says.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')), entry);
      assert.equal(await field.inputValue(), 'http://127.0.0.1:9', entry);
      assert.equal(await field.getAttribute('aria-describedby'), await refusal.getAttribute('id'));
    }
    // What the page shows is what the command line (and so the plug-in) goes by.
    assert.equal((await statusOf(ui)).base_url, await field.inputValue(), entry);
  }
});
