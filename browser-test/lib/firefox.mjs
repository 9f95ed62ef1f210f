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

function writeProfile(dir, uuids) {
  fs.mkdirSync(dir, { recursive: true });
  const prefs = {
    // Each add-on's moz-extension:// host, fixed so the tests can find its tab.
    'extensions.webextensions.uuids': JSON.stringify(uuids),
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
    // The test add-ons are not signed; ESR installs them for good without.
    'xpinstall.signatures.required': false,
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
// place.home/.mozilla, and installs the add-ons: the test add-on unless how
// names another ({extension, addonId}) or several (addons: [{extension,
// addonId}]), each of which must open its page.html on install as the test
// add-on does. Resolves to {call(fn, ...args), evaluate(expression),
// callIn(addonId, fn, ...args), close()}; call and evaluate run in the first
// add-on's page.
export async function launchFirefox(place, how = {}) {
  const addons = how.addons ?? [{ extension: how.extension ?? firefoxExtension,
                                  addonId: how.addonId ?? firefoxAddonId }];
  const executable = findFirefox();
  if (!executable) throw new Error('no firefox-esr on PATH (set FIREFOX to use another)');
  if (typeof WebSocket !== 'function') throw new Error('no WebSocket: run node with --experimental-websocket');
  const profile = path.join(place.root, 'firefox-profile');
  const pages = new Map(addons.map(({ addonId }) => [addonId, randomUUID()]));
  writeProfile(profile, Object.fromEntries(pages));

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
    // An add-on given as an .xpi (archive) is installed for good, as from
    // addons.mozilla.org, so that the profile's extensions.json lists it; a
    // folder is installed for the session only, as about:debugging does.
    for (const { extension } of addons) {
      const archive = extension.endsWith('.xpi');
      await command('webExtension.install', {
        extensionData: { type: archive ? 'archivePath' : 'path', path: extension },
        ...(archive ? { 'moz:permanent': true } : {}),
      }, leftOf(startedAt));
    }

    const contexts = new Map();
    while (contexts.size < pages.size && Date.now() < startedAt + browserStartMs) {
      const tree = (await command('browsingContext.getTree', {}, leftOf(startedAt))).contexts;
      for (const [addonId, uuid] of pages) {
        const found = tree.find((c) => c.url === `moz-extension://${uuid}/page.html`);
        if (found) contexts.set(addonId, found.context);
      }
      if (contexts.size < pages.size) await new Promise((r) => setTimeout(r, 100));
    }
    const missing = [...pages.keys()].filter((id) => !contexts.has(id));
    if (missing.length > 0) {
      throw new Error(`Firefox: the page of ${missing.join(', ')} did not open within ${browserStartMs} ms of its start`);
    }
    // A page found may still be loading its scripts: each is ready once its
    // document is complete (a loaded machine shows the gap).
    for (const [addonId, pageContext] of contexts) {
      for (;;) {
        let state;
        try {
          const result = await command('script.evaluate', {
            expression: 'document.readyState', target: { context: pageContext },
            awaitPromise: false, resultOwnership: 'none',
          }, leftOf(startedAt));
          state = result.type === 'success' ? result.result.value : undefined;
        } catch (e) {
          if (Date.now() >= startedAt + browserStartMs) throw e;
        }
        if (state === 'complete') break;
        if (Date.now() >= startedAt + browserStartMs) {
          throw new Error(`Firefox: the page of ${addonId} was still ${state} ${browserStartMs} ms after its start`);
        }
        await new Promise((r) => setTimeout(r, 100));
      }
    }
    const context = contexts.get(addons[0].addonId);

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
    const callIn = async (addonId, fn, ...args) => {
      const expression = `Promise.resolve(globalThis[${JSON.stringify(fn)}](...${JSON.stringify(args)}))` +
                         '.then((r) => JSON.stringify(r))';
      const result = await command('script.evaluate', {
        expression, target: { context: contexts.get(addonId) }, awaitPromise: true, resultOwnership: 'none',
      }, 60000);
      if (result.type === 'exception') throw new Error('page script failed: ' + JSON.stringify(result.exceptionDetails));
      return JSON.parse(result.result.value);
    };
    return {
      call: (fn, ...args) => callIn(addons[0].addonId, fn, ...args),
      callIn,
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
