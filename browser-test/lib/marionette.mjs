// Firefox's own answer for the folders it reads native-messaging manifests
// from, asked over Marionette in the chrome context. That context is system
// access, which Firefox (138 and later) grants only when started with
// -remote-allow-system-access; without it SetContext answers "System access
// is required". Marionette is Firefox's own: no geckodriver is needed.
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { browserStartMs, leftOf, spawnTied } from './harness.mjs';
import { findFirefox } from './firefox.mjs';

// A Marionette connection: each packet is LENGTH:JSON. command(name, params)
// resolves to the result or rejects with the error Firefox sent.
function marionette(socket) {
  let buffer = Buffer.alloc(0);
  const waiting = [];
  socket.on('data', (chunk) => {
    buffer = Buffer.concat([buffer, chunk]);
    for (;;) {
      const colon = buffer.indexOf(':');
      if (colon < 0) return;
      const length = Number(buffer.subarray(0, colon).toString());
      if (buffer.length < colon + 1 + length) return;
      const packet = JSON.parse(buffer.subarray(colon + 1, colon + 1 + length).toString());
      buffer = buffer.subarray(colon + 1 + length);
      waiting.shift()?.(packet);
    }
  });
  const next = (what, timeoutMs) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`Marionette ${what}: no answer within ${timeoutMs} ms`)), timeoutMs);
    waiting.push((packet) => { clearTimeout(timer); resolve(packet); });
  });
  let id = 0;
  return {
    hello: (timeoutMs) => next('greeting', timeoutMs),
    command: async (name, params, timeoutMs = 30000) => {
      const text = JSON.stringify([0, ++id, name, params]);
      const answer = next(name, timeoutMs);
      socket.write(`${Buffer.byteLength(text)}:${text}`);
      const [, , error, result] = await answer;
      if (error) throw new Error(`${name}: ${error.error}: ${error.message}`);
      return result;
    },
  };
}

// Starts Firefox with HOME from place and a profile of its own, asks it for
// XREUserNativeManifests and XRESysNativeManifests and quits it. Resolves to
// {user, system}: the files Firefox reads for host, in its order (its
// NativeManifests.sys.mjs appends "native-messaging-hosts/NAME.json" to each).
export async function firefoxManifestFiles(place, host) {
  const executable = findFirefox();
  if (!executable) throw new Error('no firefox-esr on PATH (set FIREFOX to use another)');
  const profile = path.join(place.root, 'marionette-profile');
  fs.mkdirSync(profile, { recursive: true });
  // Port 0: a free one, which Firefox writes to MarionetteActivePort.
  fs.writeFileSync(path.join(profile, 'user.js'), [
    'user_pref("marionette.port", 0);',
    'user_pref("browser.shell.checkDefaultBrowser", false);',
    'user_pref("datareporting.policy.dataSubmissionEnabled", false);',
    'user_pref("app.update.disabledForTesting", true);',
  ].join('\n') + '\n');
  const startedAt = Date.now();
  const child = spawnTied(executable, ['--headless', '--no-remote', '--marionette',
                                   '-remote-allow-system-access', '--profile', profile],
                      { env: place.env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  let socket;
  try {
    const portFile = path.join(profile, 'MarionetteActivePort');
    let port = 0;
    while (!port) {
      if (child.exitCode !== null) throw new Error(`Firefox ended (${child.exitCode}):\n${output}`);
      if (Date.now() > startedAt + browserStartMs) {
        throw new Error(`Firefox: no ${portFile} within ${browserStartMs} ms of its start:\n${output}`);
      }
      try { port = Number(fs.readFileSync(portFile, 'utf8').trim()); } catch {}
      if (!port) await new Promise((r) => setTimeout(r, 100));
    }
    socket = net.connect(port, '127.0.0.1');
    const session = marionette(socket);
    await session.hello(leftOf(startedAt));
    await session.command('WebDriver:NewSession', { capabilities: {} }, leftOf(startedAt));
    await session.command('Marionette:SetContext', { value: 'chrome' });
    const { value } = await session.command('WebDriver:ExecuteScript', {
      script: 'return ["XREUserNativeManifests", "XRESysNativeManifests"]' +
              '.map((key) => Services.dirsvc.get(key, Ci.nsIFile).path);',
      args: [],
    });
    await session.command('Marionette:Quit', { flags: ['eForceQuit'] }, 10000).catch(() => {});
    const [user, system] = value.map((dir) => path.join(dir, 'native-messaging-hosts', `${host}.json`));
    return { user, system };
  } finally {
    socket?.destroy();
    if (child.exitCode === null && child.signalCode === null) {
      const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
      child.kill('SIGTERM');
      await exited;
      clearTimeout(timer);
    }
  }
}
