// The example add-on (examples/extension-firefox) in headless Firefox,
// installed as a temporary add-on over WebDriver BiDi as examples/README.md
// has a developer load it, with the relay registered for its id: its page
// asks the stand-in daemon through the relay. lib/firefox.mjs installs
// only the test add-on, so the few steps to start Firefox are here.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  here, hostVersion, programs, register, scratch, spawnTied, startDaemon,
} from './lib/harness.mjs';
import { findFirefox } from './lib/firefox.mjs';

const addon = path.join(path.dirname(here), 'examples', 'extension-firefox');
const addonId = JSON.parse(fs.readFileSync(path.join(addon, 'manifest.json'), 'utf8'))
  .browser_specific_settings.gecko.id;

let place, daemon, firefox;

// Firefox with the add-on installed and its page open in a tab:
// {evaluate(expression), close()}.
async function launch() {
  const executable = findFirefox();
  if (!executable) throw new Error('no firefox-esr on PATH (set FIREFOX to use another)');
  if (typeof WebSocket !== 'function') throw new Error('no WebSocket: run node with --experimental-websocket');
  const profile = path.join(place.root, 'firefox-profile');
  const uuid = randomUUID();  // the add-on's moz-extension:// host
  fs.mkdirSync(profile, { recursive: true });
  const prefs = {
    'extensions.webextensions.uuids': JSON.stringify({ [addonId]: uuid }),
    'browser.shell.checkDefaultBrowser': false,
    'browser.aboutwelcome.enabled': false,
    'datareporting.policy.dataSubmissionEnabled': false,
    'app.update.disabledForTesting': true,
    'network.captive-portal-service.enabled': false,
    'network.connectivity-service.enabled': false,
    'extensions.update.enabled': false,
  };
  fs.writeFileSync(path.join(profile, 'user.js'), Object.entries(prefs)
    .map(([k, v]) => `user_pref(${JSON.stringify(k)}, ${JSON.stringify(v)});\n`).join(''));

  const child = spawnTied(executable, ['--headless', '--no-remote', '--profile', profile,
                                       '--remote-debugging-port', '0'],
                          { env: place.env, stdio: ['ignore', 'pipe', 'pipe'] });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const stop = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
    await exited;
    clearTimeout(timer);
  };
  try {
    let output = '';
    const endpoint = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('no BiDi in 30 s:\n' + output)), 30000);
      const look = (chunk) => {
        output += chunk;
        const found = /WebDriver BiDi listening on (ws:\/\/\S+)/.exec(output);
        if (found) { clearTimeout(timer); resolve(found[1]); }
      };
      child.stdout.on('data', look);
      child.stderr.on('data', look);
      child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`Firefox ended (${code}):\n${output}`)); });
    });
    const socket = new WebSocket(endpoint.replace(/\/$/, '') + '/session');
    await new Promise((resolve, reject) => {
      socket.addEventListener('open', resolve, { once: true });
      socket.addEventListener('error', () => reject(new Error('BiDi connection failed')), { once: true });
    });
    let next = 1;
    const pending = new Map();
    socket.addEventListener('message', (event) => {
      const message = JSON.parse(event.data);
      const waiter = pending.get(message.id);
      if (!waiter) return;
      pending.delete(message.id);
      if (message.type === 'error') waiter.reject(new Error(`${message.error}: ${message.message}`));
      else waiter.resolve(message.result);
    });
    const command = (method, params = {}, timeoutMs = 30000) => new Promise((resolve, reject) => {
      const id = next++;
      const timer = setTimeout(() => { pending.delete(id); reject(new Error(`${method}: no answer`)); }, timeoutMs);
      pending.set(id, { resolve: (r) => { clearTimeout(timer); resolve(r); },
                        reject: (e) => { clearTimeout(timer); reject(e); } });
      socket.send(JSON.stringify({ id, method, params }));
    });
    await command('session.new', { capabilities: {} });
    await command('webExtension.install', { extensionData: { type: 'path', path: addon } });
    // The add-on opens its page as it is installed.
    const pageUrl = `moz-extension://${uuid}/page.html`;
    let context = null;
    for (const until = Date.now() + 20000; !context && Date.now() < until;) {
      const { contexts } = await command('browsingContext.getTree', {});
      context = contexts.find((c) => c.url === pageUrl)?.context ?? null;
      if (!context) await new Promise((r) => setTimeout(r, 100));
    }
    if (!context) throw new Error(`the add-on's page ${pageUrl} never opened`);
    const evaluate = async (expression) => {
      const result = await command('script.evaluate', {
        expression: `Promise.resolve(${expression}).then((r) => JSON.stringify(r),`
                    + ' (e) => JSON.stringify({ error: String(e && e.message) }))',
        target: { context }, awaitPromise: true, resultOwnership: 'none',
      }, 60000);
      if (result.type === 'exception') throw new Error('page script failed: ' + JSON.stringify(result.exceptionDetails));
      return JSON.parse(result.result.value);
    };
    return {
      evaluate,
      close: async () => {
        try { await command('browser.close', {}, 10000); } catch {}
        socket.close();
        await stop();
      },
    };
  } catch (error) {
    await stop();
    throw error;
  }
}

before(async () => {
  place = scratch();
  daemon = await startDaemon(place);
  const run = register(place, ['register', '--browser', 'firefox', '--firefox-id', addonId,
                               '--relay', programs.relay]);
  assert.equal(run.status, 0, run.output);
  firefox = await launch();
}, { timeout: 90000 });

after(async () => {
  await firefox?.close();
  await daemon?.stop();
  place?.cleanup();
}, { timeout: 30000 });

test('the page\'s ask, talk and button reach the stand-in through the relay', { timeout: 60000 }, async () => {
  assert.equal(addonId, 'relay-example@corvanthel.org');  // the id examples/README.md registers
  const reply = await firefox.evaluate('ask({op: "ping", id: "f1"})');
  assert.deepEqual(reply, { hv: hostVersion, id: 'f1', ok: true, op: 'ping', pong: true, pid: daemon.child.pid });
  assert.equal(Object.keys(reply)[0], 'hv');

  const requests = [{ op: 'echo', id: 1, text: 'first' }, { op: 'echo', id: 2, text: 'second' }];
  const replies = await firefox.evaluate(`talk(${JSON.stringify(requests)})`);
  assert.deepEqual(replies.map((r) => [Object.keys(r)[0], r.id, r.request]),
                   requests.map((r) => ['hv', r.id, r]));

  // The button, as a user clicks it: the reply shows on the page.
  const shown = await firefox.evaluate(`(async () => {
    document.getElementById('ping').click();
    for (let i = 0; i < 200 && !document.getElementById('answer').textContent; i++)
      await new Promise((r) => setTimeout(r, 50));
    return document.getElementById('answer').textContent;
  })()`);
  assert.deepEqual(JSON.parse(shown), { hv: hostVersion, id: 1, ok: true, op: 'ping', pong: true, pid: daemon.child.pid });

  await daemon.stop();
  assert.deepEqual(await firefox.evaluate('ask({op: "ping", id: "f2"})'),
                   { hv: hostVersion, id: 'f2', ok: false, state: 'notrunning' });
});
