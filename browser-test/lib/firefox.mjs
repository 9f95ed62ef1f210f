// Headless Firefox driven over WebDriver BiDi, with the test extension
// installed as a temporary add-on and its page open in a tab. Needs Node's
// WebSocket (node --experimental-websocket on Node 20).
import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { browserStartMs, firefoxAddonId, firefoxExtension, leftOf, onPath, spawnTied } from './harness.mjs';

// The Firefox to drive: $FIREFOX, else firefox-esr or firefox on PATH.
export function findFirefox() {
  return process.env.FIREFOX || onPath('firefox-esr', 'firefox');
}

function writeProfile(dir, addonId, pageUuid) {
  fs.mkdirSync(dir, { recursive: true });
  const prefs = {
    // The add-on's moz-extension:// host, fixed so the tests can find its tab.
    'extensions.webextensions.uuids': JSON.stringify({ [addonId]: pageUuid }),
    'browser.shell.checkDefaultBrowser': false,
    'browser.startup.homepage_override.mstone': 'ignore',
    'browser.aboutwelcome.enabled': false,
    'datareporting.policy.dataSubmissionEnabled': false,
    'toolkit.telemetry.reportingpolicy.firstRun': false,
    'app.update.disabledForTesting': true,
    'network.captive-portal-service.enabled': false,
    'network.connectivity-service.enabled': false,
    'extensions.update.enabled': false,
    'extensions.getAddons.cache.enabled': false,
  };
  const lines = Object.entries(prefs).map(([k, v]) => `user_pref(${JSON.stringify(k)}, ${JSON.stringify(v)});`);
  fs.writeFileSync(path.join(dir, 'user.js'), lines.join('\n') + '\n');
}

// A BiDi connection: command(method, params) resolves to the result or
// rejects with the error the browser sent.
function bidi(socket) {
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
  socket.addEventListener('close', () => {
    for (const waiter of pending.values()) waiter.reject(new Error('BiDi connection closed'));
    pending.clear();
  });
  return (method, params = {}, timeoutMs = 30000) => new Promise((resolve, reject) => {
    const id = next++;
    const timer = setTimeout(() => {
      pending.delete(id);
      reject(new Error(`${method}: no answer within ${timeoutMs} ms`));
    }, timeoutMs);
    pending.set(id, {
      resolve: (r) => { clearTimeout(timer); resolve(r); },
      reject: (e) => { clearTimeout(timer); reject(e); },
    });
    socket.send(JSON.stringify({ id, method, params }));
  });
}

// Starts Firefox with HOME from place, so it reads the user's manifests in
// place.home/.mozilla, and installs the add-on (the test add-on unless how
// names another, which must open its page.html on install as the test add-on
// does). Resolves to {call(fn, ...args), evaluate(expression), close()}.
export async function launchFirefox(place, how = {}) {
  const extension = how.extension ?? firefoxExtension;
  const addonId = how.addonId ?? firefoxAddonId;
  const executable = findFirefox();
  if (!executable) throw new Error('no firefox-esr on PATH (set FIREFOX to use another)');
  if (typeof WebSocket !== 'function') throw new Error('no WebSocket: run node with --experimental-websocket');
  const profile = path.join(place.root, 'firefox-profile');
  const pageUuid = randomUUID();
  writeProfile(profile, addonId, pageUuid);

  const startedAt = Date.now();
  const child = spawnTied(executable, ['--headless', '--no-remote', '--profile', profile,
                                   '--remote-debugging-port', '0'],
                      { env: place.env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const close = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
      await exited;
      clearTimeout(timer);
    }
  };

  try {
    const endpoint = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(
        `Firefox: no "WebDriver BiDi listening" within ${browserStartMs} ms of its start:\n` + output)),
        leftOf(startedAt));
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
    const command = bidi(socket);
    // Each step of the start takes what is left of the one bound.
    await command('session.new', { capabilities: {} }, leftOf(startedAt));
    await command('webExtension.install', { extensionData: { type: 'path', path: extension } },
                  leftOf(startedAt));

    const pageUrl = `moz-extension://${pageUuid}/page.html`;
    let context = null;
    while (!context && Date.now() < startedAt + browserStartMs) {
      const { contexts } = await command('browsingContext.getTree', {}, leftOf(startedAt));
      context = contexts.find((c) => c.url === pageUrl)?.context ?? null;
      if (!context) await new Promise((r) => setTimeout(r, 100));
    }
    if (!context) throw new Error(`Firefox: the extension's page ${pageUrl} did not open within ${browserStartMs} ms of its start`);

    // An expression in the page, its value as JSON; a rejection comes back
    // as {error: message}.
    const evaluate = async (expression) => {
      const result = await command('script.evaluate', {
        expression: `Promise.resolve(${expression}).then((r) => JSON.stringify(r),` +
                    ' (e) => JSON.stringify({ error: String(e && e.message) }))',
        target: { context }, awaitPromise: true, resultOwnership: 'none',
      }, 60000);
      if (result.type === 'exception') throw new Error('page script failed: ' + JSON.stringify(result.exceptionDetails));
      return JSON.parse(result.result.value);
    };
    const call = async (fn, ...args) => {
      const expression = `Promise.resolve(globalThis[${JSON.stringify(fn)}](...${JSON.stringify(args)}))` +
                         '.then((r) => JSON.stringify(r))';
      const result = await command('script.evaluate', {
        expression, target: { context }, awaitPromise: true, resultOwnership: 'none',
      }, 60000);
      if (result.type === 'exception') throw new Error('page script failed: ' + JSON.stringify(result.exceptionDetails));
      return JSON.parse(result.result.value);
    };
    return {
      call,
      evaluate,
      close: async () => {
        try { await command('browser.close', {}, 10000); } catch {}
        socket.close();
        await close();
      },
    };
  } catch (error) {
    await close();
    throw error;
  }
}
