// What the browser tests stand on: the real sandbox, the real `plinthmark ui` through its one-time
// address, and Debian's Chromium driven by playwright-core. Each test gets folders of its own and
// leaves nothing running.
import { spawn, execFile } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import tls from 'node:tls';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const buildDir = process.env.PLINTHMARK_BUILD_DIR ?? path.resolve(here, '../../build/dev');

const cleanups = [];
export async function cleanUp() {
  while (cleanups.length) {
    try {
      await cleanups.pop()();
    } catch (error) {
      console.error('clean-up:', error);
    }
  }
}

export function scratchFolder() {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'plinthmark-ui-test-'));
  cleanups.push(() => fs.rmSync(folder, { recursive: true, force: true }));
  return folder;
}

// Lines of a child's stdout, one promise at a time.
function lineReader(stream) {
  const lines = [];
  const waiting = [];
  const reader = readline.createInterface({ input: stream });
  reader.on('line', (line) => (waiting.length ? waiting.shift()(line) : lines.push(line)));
  reader.on('close', () => waiting.splice(0).forEach((resolve) => resolve(null)));
  return () => (lines.length ? Promise.resolve(lines.shift()) : new Promise((resolve) => waiting.push(resolve)));
}

function stopped(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve(child.exitCode);
    child.once('exit', (code) => resolve(code));
  });
}

// The sandbox over https, as every user reaches the service, with a certificate authority of its
// own: the program trusts it through SSL_CERT_FILE (`sandbox.clientEnv`), the test browser through
// the key of the sandbox's certificate (`sandbox.browserArgs`), and the harness directly.
export class Sandbox {
  static async start({ autoApprove = true } = {}) {
    const sandbox = new Sandbox();
    sandbox.data = path.join(scratchFolder(), 'data');
    // Strict, so that an upload the plug-in frames wrongly fails the test that sent it.
    const args = ['serve', '--port', '0', '--data', sandbox.data, '--strict', '--tls'];
    if (autoApprove) args.push('--auto-approve');
    sandbox.process = spawn(path.join(buildDir, 'plinthmark-sandbox'), args, { stdio: ['ignore', 'pipe', 'ignore'] });
    cleanups.push(async () => {
      sandbox.process.kill('SIGTERM');
      await stopped(sandbox.process);
    });
    const next = lineReader(sandbox.process.stdout);
    sandbox.baseURL = await next();
    sandbox.adminToken = (await next())?.replace(/^admin-token /, '');
    const authority = (await next())?.replace(/^ca-file /, '');
    if (!sandbox.baseURL?.startsWith('https://') || !sandbox.adminToken || !authority) {
      throw new Error('the sandbox did not start');
    }
    sandbox.authority = authority;
    sandbox.ca = fs.readFileSync(authority);
    sandbox.clientEnv = { SSL_CERT_FILE: authority };
    sandbox.browserArgs = [`--ignore-certificate-errors-spki-list=${await sandbox.certificateKeyHash()}`];
    return sandbox;
  }

  // The base64 SHA-256 of the public key of the certificate the sandbox shows, checked against its
  // authority first: what Chromium takes to trust that one certificate and nothing else.
  certificateKeyHash() {
    const { hostname, port } = new URL(this.baseURL);
    return new Promise((resolve, reject) => {
      const socket = tls.connect({ host: hostname, port: Number(port), ca: this.ca }, () => {
        const key = socket.getPeerX509Certificate().publicKey.export({ type: 'spki', format: 'der' });
        socket.end();
        resolve(crypto.createHash('sha256').update(key).digest('base64'));
      });
      socket.on('error', reject);
    });
  }

  // A request to the sandbox, trusting its authority; gives the status and the body's text.
  request(what, { method = 'GET', headers = {}, body } = {}) {
    return new Promise((resolve, reject) => {
      const request = https.request(`${this.baseURL}${what}`, { method, headers, ca: this.ca, agent: false }, (reply) => {
        let text = '';
        reply.setEncoding('utf8');
        reply.on('data', (chunk) => (text += chunk));
        reply.on('end', () => resolve({ status: reply.statusCode, text }));
      });
      request.on('error', reject);
      request.end(body);
    });
  }

  async admin(method, what, body) {
    const reply = await this.request(`/__admin/${what}`, {
      method,
      headers: { Authorization: `Bearer ${this.adminToken}`, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (reply.status !== 200) throw new Error(`sandbox admin ${what}: ${reply.status}`);
    return JSON.parse(reply.text);
  }

  async personalAccessToken() {
    const { stdout } = await promisify(execFile)(path.join(buildDir, 'plinthmark-sandbox'), [
      'token',
      'create',
      '--data',
      this.data,
    ]);
    return stdout.trim();
  }
}

// A small web server on 127.0.0.1 answering with `handler`; gives its address.
export async function serve(handler) {
  const server = http.createServer(handler);
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  cleanups.push(() => {
    // A browser keeps its connections open; they need not be waited for.
    server.closeAllConnections();
    return new Promise((resolve) => server.close(resolve));
  });
  return `http://127.0.0.1:${server.address().port}`;
}

// Every address a program asked the browser to open ($BROWSER hands it over here).
class OpenedAddresses {
  static async start(folder) {
    const opened = new OpenedAddresses();
    opened.queue = [];
    opened.waiting = [];
    opened.server = http.createServer((request, response) => {
      let body = '';
      request.on('data', (chunk) => (body += chunk));
      request.on('end', () => {
        const url = new URLSearchParams(body).get('url');
        if (opened.waiting.length) opened.waiting.shift()(url);
        else opened.queue.push(url);
        response.end('ok');
      });
    });
    await new Promise((resolve) => opened.server.listen(0, '127.0.0.1', resolve));
    cleanups.push(() => {
      opened.server.closeAllConnections();
      return new Promise((resolve) => opened.server.close(resolve));
    });
    opened.script = path.join(folder, 'browser');
    fs.writeFileSync(
      opened.script,
      `#!/bin/sh\nexec curl -fsS --noproxy '*' --data-urlencode "url=$1" http://127.0.0.1:${opened.server.address().port}/ >/dev/null\n`,
      { mode: 0o700 },
    );
    return opened;
  }

  next() {
    return this.queue.length ? Promise.resolve(this.queue.shift()) : new Promise((resolve) => this.waiting.push(resolve));
  }
}

// A home of its own: preferences, tokens (in a file: no keyring) and temporary files.
export function isolatedEnvironment(home) {
  fs.mkdirSync(path.join(home, 'tmp'), { recursive: true });
  return {
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_STATE_HOME: path.join(home, 'state'),
    DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/bus',
    NO_COLOR: '1',
    TMPDIR: path.join(home, 'tmp'),
    PATH: process.env.PATH ?? '/usr/bin:/bin',
  };
}

// The one-time address an opener file leads to.
export function addressIn(opener) {
  const html = fs.readFileSync(fileURLToPath(opener), 'utf8');
  return html.match(/url=([^"]+)"/)[1];
}

// Opens the page through an opener file the program gave the browser, as a user's browser does, and
// waits until the page has drawn the plug-in's panels.
export async function openPage(context, ui, opener = ui.opener) {
  const page = await context.newPage();
  await page.goto(opener);
  await page.waitForURL(`${ui.origin}/`);
  await page.locator('.panel').first().waitFor();
  return page;
}

// Fills in the account panel as a user would; gives the token.
export async function signInWithToken(page, sandbox) {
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
export async function choosePortfolio(page, name) {
  const option = page.locator('#field-action-portfolio-id option', { hasText: new RegExp(`^${name}`) });
  await page.getByLabel('Portfolio').selectOption(await option.getAttribute('value'));
  // Drawn again from the plug-in, with the choice in place.
  await page
    .locator('#field-action-portfolio-id option:checked', { hasText: new RegExp(`^${name}`) })
    .waitFor({ state: 'attached' });
  await page.locator('.panels[aria-busy="false"]').waitFor();
}

export class PlinthmarkUI {
  // Starts `plinthmark ui ARGS...`; the first address it opens is its own page (the opener file).
  static async start(args, { home = scratchFolder(), env = {} } = {}) {
    const ui = new PlinthmarkUI();
    ui.home = home;
    ui.opened = await OpenedAddresses.start(home);
    ui.env = { ...isolatedEnvironment(home), BROWSER: ui.opened.script, ...env };
    ui.output = '';
    ui.process = spawn(path.join(buildDir, 'plinthmark'), ['ui', ...args], {
      env: ui.env,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    ui.process.stdout.on('data', (chunk) => (ui.output += chunk));
    ui.process.stderr.on('data', (chunk) => (ui.output += chunk));
    ui.exited = stopped(ui.process);
    cleanups.push(async () => {
      if (ui.process.exitCode === null) ui.process.kill('SIGINT');
      await ui.exited;
    });
    ui.opener = await ui.opened.next();
    if (!ui.opener?.startsWith('file://')) throw new Error(`plinthmark ui opened ${ui.opener}: ${ui.output}`);
    return ui;
  }

  // The page's address without the secret, from what the opener file points at.
  get origin() {
    return new URL(addressIn(this.opener)).origin;
  }

  // Runs `plinthmark ui ARGS...` again, as the same user with the same preferences, while this one
  // runs; gives its exit status, its output and the address it had the browser open, if any.
  async again(args = []) {
    const { code, output } = await new Promise((resolve) => {
      const child = spawn(path.join(buildDir, 'plinthmark'), ['ui', ...args], {
        env: this.env,
        stdio: ['ignore', 'pipe', 'pipe'],
      });
      let output = '';
      child.stdout.on('data', (chunk) => (output += chunk));
      child.stderr.on('data', (chunk) => (output += chunk));
      child.on('exit', (code) => resolve({ code, output }));
    });
    const opener = args.includes('--no-browser') ? null : await this.opened.next();
    return { code, output, opener };
  }

  async stop() {
    this.process.kill('SIGINT');
    return this.exited;
  }
}

// Debian's Chromium with a profile of its own, kept off the network but for loopback.
export async function launchBrowser(extraArgs = []) {
  const profile = scratchFolder();
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1280, height: 820 },
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      ...extraArgs,
    ],
  });
  cleanups.push(() => context.close());
  return context;
}

// A photo of the given size: a landscape drawn in SVG and written by libvips in the format the name
// says, in one of a few palettes, so that thumbnails can be told apart.
const palettes = [
  { sky: ['#f6d365', '#fda085'], hills: ['#6a4c6b', '#3b2c4a'], sun: '#fff3c4' },
  { sky: ['#a1c4fd', '#c2e9fb'], hills: ['#3c6e71', '#284b63'], sun: '#ffffff' },
  { sky: ['#0f2027', '#2c5364'], hills: ['#1b2a30', '#0b1418'], sun: '#e8e8e8' },
  { sky: ['#ffecd2', '#fcb69f'], hills: ['#7b8b5a', '#4f5d2f'], sun: '#fff8e7' },
];
export async function makePhoto(folder, name, width, height, palette = 0) {
  fs.mkdirSync(folder, { recursive: true });
  const { sky, hills, sun } = palettes[palette % palettes.length];
  const w = width;
  const h = height;
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}" viewBox="0 0 ${w} ${h}">
<defs><linearGradient id="sky" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="${sky[0]}"/><stop offset="1" stop-color="${sky[1]}"/></linearGradient></defs>
<rect width="${w}" height="${h}" fill="url(#sky)"/>
<circle cx="${w * 0.7}" cy="${h * 0.38}" r="${Math.min(w, h) * 0.09}" fill="${sun}" opacity="0.9"/>
<path d="M0 ${h * 0.7} L${w * 0.22} ${h * 0.48} L${w * 0.4} ${h * 0.64} L${w * 0.62} ${h * 0.42} L${w} ${h * 0.68} L${w} ${h} L0 ${h}Z" fill="${hills[0]}"/>
<path d="M0 ${h * 0.84} L${w * 0.3} ${h * 0.7} L${w * 0.55} ${h * 0.8} L${w * 0.8} ${h * 0.66} L${w} ${h * 0.78} L${w} ${h} L0 ${h}Z" fill="${hills[1]}"/>
</svg>`;
  const source = path.join(folder, `.${name}.svg`);
  fs.writeFileSync(source, svg);
  const file = path.join(folder, name);
  await promisify(execFile)('vips', ['copy', source, file]);
  fs.rmSync(source, { force: true });
  return file;
}

// Drops files on the page as a file manager's drag does: a DataTransfer holding them, under the names
// given.
export async function drop(page, files) {
  const transfer = await page.evaluateHandle((files) => {
    const transfer = new DataTransfer();
    for (const { name, base64 } of files) {
      transfer.items.add(new File([Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))], name));
    }
    return transfer;
  }, files.map(({ name, file }) => ({ name, base64: fs.readFileSync(file).toString('base64') })));
  const area = page.locator('#photos-area');
  await area.dispatchEvent('dragenter', { dataTransfer: transfer });
  await page.getByText('Drop to add these photos').waitFor();
  await area.dispatchEvent('drop', { dataTransfer: transfer });
}


// The sandbox, `plinthmark ui --jobs JOBS` on `photoCount` photos (photo-1.jpg, …) and a page signed
// in with a personal access token, the Landscapes portfolio chosen: ready to publish.
export async function readyToPublish(photoCount, { jobs = 2, args = [] } = {}) {
  const sandbox = await Sandbox.start();
  const folder = path.join(scratchFolder(), 'batch');
  const names = [];
  for (let i = 0; i < photoCount; i++) {
    names.push(`photo-${i + 1}.jpg`);
    await makePhoto(folder, names[i], 480, 360, i);
  }
  const ui = await PlinthmarkUI.start(['--jobs', String(jobs), ...args, folder], { env: sandbox.clientEnv });
  const context = await launchBrowser(sandbox.browserArgs);
  const page = await openPage(context, ui);
  page.on('dialog', () => {
    throw new Error('a dialog held the page');
  });
  await signInWithToken(page, sandbox);
  await choosePortfolio(page, 'Landscapes');
  await page.locator('.photo').nth(photoCount - 1).waitFor();
  return { sandbox, ui, context, page, names };
}
