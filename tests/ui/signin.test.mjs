// "Connect…" on the page leads through the browser sign-in: the plug-in opens the sandbox's consent
// page (here in the same browser), the user allows, and the account panel's status changes by itself.
import assert from 'node:assert/strict';
import { after, test } from 'node:test';

import { Sandbox, PlinthmarkUI, cleanUp, launchBrowser } from './harness.mjs';

after(cleanUp);

test('Connect… signs in through the consent page and the status line follows by itself', async () => {
  const sandbox = await Sandbox.start({ autoApprove: false });
  const ui = await PlinthmarkUI.start([], { env: sandbox.clientEnv });
  const context = await launchBrowser(sandbox.browserArgs);
  const page = await context.newPage();
  await page.goto(ui.opener);
  await page.waitForURL(`${ui.origin}/`);

  const status = page.locator('.element-label').first();
  await status.filter({ hasText: 'Not connected' }).waitFor();
  await page.getByLabel('Base URL', { exact: true }).fill(sandbox.baseURL);
  await page.getByLabel('Base URL', { exact: true }).press('Enter');
  await page.locator('.panels[aria-busy="false"]').waitFor();

  await page.getByRole('button', { name: 'Connect…' }).click();
  // While the plug-in waits for the browser, the panel says so and takes no other edit.
  await page.locator('.busy-note').waitFor();
  assert.ok(await page.getByRole('button', { name: 'Disconnect' }).isDisabled());

  // The plug-in opened the sandbox's consent page; the user allows in the same browser.
  const authorize = await ui.opened.next();
  assert.ok(authorize.startsWith(`${sandbox.baseURL}/oauth/authorize?`), authorize);
  assert.ok(authorize.startsWith('https://'), authorize);
  const consent = await context.newPage();
  await consent.goto(authorize);
  await consent.getByRole('button', { name: 'Allow' }).click();
  await consent.waitForURL(/^http:\/\/127\.0\.0\.1:54322\/callback/);

  await status.filter({ hasText: /^Connected$/ }).waitFor();
  // Signed in, the destination panel lists the portfolios.
  await page.locator('#field-action-portfolio-id option', { hasText: /^Landscapes/ }).waitFor({ state: 'attached' });

  await page.getByRole('button', { name: 'Disconnect' }).click();
  await status.filter({ hasText: 'Not connected' }).waitFor();
  assert.doesNotMatch((await page.content()) + ui.output, /plmk_(at|rt)_/);
});
