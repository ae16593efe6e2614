// The page under other programs on this machine that hold connections to it: the user's own tab is
// served while slow and idle clients crowd the server, and an upload that announces a length near the
// largest number cannot wrap the cap on dropped photos.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import { after, test } from 'node:test';

import {
  PlinthmarkUI,
  cleanUp,
  launchBrowser,
  makePhoto,
  openPage,
  readyToPublish,
  scratchFolder,
} from './harness.mjs';

after(cleanUp);

// Clients that open a connection to `port` and keep one open, opened again as soon as the server
// closes it; `trickle` sends a byte of a request head every so often, like a slow client.
function crowd(port, count, { trickle = false } = {}) {
  const sockets = new Set();
  let stopped = false;
  const open = () => {
    if (stopped) return;
    const socket = net.connect(port, '127.0.0.1');
    sockets.add(socket);
    socket.on('error', () => {});
    socket.on('close', () => {
      sockets.delete(socket);
      // A little apart, so that the crowd does not spin on its own closing.
      setTimeout(open, 10);
    });
    if (trickle) {
      socket.on('connect', () => socket.write(`GET / HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n`));
      const timer = setInterval(() => socket.writable && socket.write('X'), 3000);
      socket.on('close', () => clearInterval(timer));
    }
  };
  for (let i = 0; i < count; i++) open();
  return () => {
    stopped = true;
    for (const socket of sockets) socket.destroy();
  };
}

test('the user reloads, loads and publishes three photos while 100 slow and 100 idle clients crowd the page', async () => {
  const { ui, page } = await readyToPublish(3);
  const port = Number(new URL(ui.origin).port);
  const stopSlow = crowd(port, 100, { trickle: true });
  const stopIdle = crowd(port, 100);
  try {
    const started = performance.now();
    await page.reload();
    // The page itself, never a bare line of text from a server that had no room.
    await page.locator('.panel').first().waitFor();
    await page.locator('.photo').nth(2).waitFor();
    await page.getByLabel('Select all').check();
    await page.getByRole('button', { name: 'Publish 3 photos' }).click();
    await page.locator('#summary').getByRole('heading', { name: 'Done: 3 photos — 3 published' }).waitFor();
    // A figure for the benchmarks, not a condition of the test.
    console.log(`# reloaded, loaded and published 3 photos under the crowd in ${Math.round(performance.now() - started)} ms`);
  } finally {
    stopSlow();
    stopIdle();
  }
  // And after the crowd has gone, the page goes on as ever.
  await page.reload();
  await page.locator('.photo').nth(2).waitFor();
});

// Sends a request on a connection of its own; gives the answer once the server ends it.
function exchange(port, request) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    let answer = '';
    socket.on('data', (chunk) => (answer += chunk));
    socket.on('error', () => {});
    socket.on('close', () => resolve(answer));
    socket.write(request);
  });
}

test('an upload announcing 2^64 − 990 bytes beside one of 1,000 is refused, not wrapped past the cap', async () => {
  // A photo of exactly 1,000 bytes: a small JPEG, padded after its end as cameras often do.
  const file = await makePhoto(scratchFolder(), 'first.jpg', 16, 16);
  const photo = Buffer.concat([fs.readFileSync(file), Buffer.alloc(1000)]).subarray(0, 1000);
  assert.equal(photo.length, 1000);
  assert.ok(fs.statSync(file).size < 1000);

  const ui = await PlinthmarkUI.start([]);
  const context = await launchBrowser();
  const page = await openPage(context, ui);
  const session = await page.evaluate(() => sessionStorage.getItem('plinthmark-session'));
  const port = Number(new URL(ui.origin).port);
  const head = (name, length) =>
    `POST /api/photos HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nOrigin: ${ui.origin}\r\nConnection: close\r\n` +
    `X-Plinthmark-Session: ${session}\r\nX-File-Name: ${name}\r\nContent-Length: ${length}\r\n\r\n`;

  const first = await exchange(port, Buffer.concat([Buffer.from(head('first.jpg', 1000)), photo]));
  assert.match(first, /^HTTP\/1\.1 201 /, first);
  // Summed, 1,000 and this wrap to 10 bytes; the cap must see the whole of it.
  const second = await exchange(port, head('second.jpg', (2n ** 64n - 990n).toString()));
  assert.match(second, /^HTTP\/1\.1 413 /, second);
  assert.match(second, /second\.jpg was not added/);
  await page.locator('.photo').first().waitFor();
  assert.equal(await page.locator('.photo').count(), 1);
});
