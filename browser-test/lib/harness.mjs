// What every browser test needs: the built programs, a private HOME and
// runtime folder, the stand-in daemon, and a headless Chromium with the test
// extension loaded. Everything started here has a deadline and is ended by
// the test that started it.
import { spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const here = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
export const hostName = 'org.corvanthel.relay';
// The version the relay stamps, from the build; unset, it matches no stamp.
export const hostVersion = process.env.CORVANTHEL_VERSION ?? '(CORVANTHEL_VERSION is not set: run these tests through ctest)';
export const chromiumExtension = path.join(here, 'extension-chromium');
export const firefoxExtension = path.join(here, 'extension-firefox');
export const firefoxAddonId = 'relay-test@corvanthel.org';

// The built programs, handed over by ctest; each is looked up when first
// used, so a script that needs only some of them can share this harness.
export const programs = {};
for (const [name, variable] of [['relay', 'CORVANTHEL_RELAY'], ['register', 'CORVANTHEL_REGISTER'],
                                ['daemon', 'CORVANTHEL_STANDIN']]) {
  Object.defineProperty(programs, name, {
    enumerable: true,
    get() {
      const file = process.env[variable];
      if (!file) throw new Error(`${variable} is not set: run these tests through ctest`);
      return file;
    },
  });
}

export const isRoot = process.getuid?.() === 0;

// The id Chromium gives an unpacked extension with a "key": the first 32 hex
// digits of sha256 over the DER public key, each digit 0-f written as a-p.
export function extensionIdOf(extensionDir) {
  const manifest = JSON.parse(fs.readFileSync(path.join(extensionDir, 'manifest.json'), 'utf8'));
  const digest = createHash('sha256').update(Buffer.from(manifest.key, 'base64')).digest('hex');
  return [...digest.slice(0, 32)].map((d) => String.fromCharCode(97 + parseInt(d, 16))).join('');
}
export const extensionId = extensionIdOf(chromiumExtension);

// A fresh HOME and XDG_RUNTIME_DIR under one temporary root.
export function scratch() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'relay-browser-'));
  const home = path.join(root, 'home');
  const runtime = path.join(root, 'run');
  fs.mkdirSync(home, { mode: 0o700 });
  fs.mkdirSync(runtime, { mode: 0o700 });
  const env = {
    PATH: process.env.PATH,
    HOME: home,
    XDG_RUNTIME_DIR: runtime,
    USER: os.userInfo().username,
    LANG: 'C.UTF-8',
  };
  return {
    root,
    home,
    runtime,
    env,
    socket: path.join(runtime, 'corvanthel', 'browser.sock'),
    cleanup: () => fs.rmSync(root, { recursive: true, force: true }),
  };
}

// corvanthel-register with the scratch HOME: {status, output}.
export function register(place, args) {
  const run = spawnSync(programs.register, args, { env: place.env, encoding: 'utf8', timeout: 30000 });
  return { status: run.status, output: (run.stdout ?? '') + (run.stderr ?? '') };
}

// Registers the built relay for Chromium and the test extension; fails loudly.
export function registerChromium(place, id = extensionId) {
  const run = register(place, ['register', '--browser', 'chromium', '--extension-id', id,
                               '--relay', programs.relay]);
  if (run.status !== 0) throw new Error('registration failed: ' + run.output);
  return run;
}

// check --json for one browser, with extra arguments (the ids, a --relay):
// its exit status, whether it says the browser works, and its lines that are
// not ok (or all it wrote, when no report came).
export function checkBrowser(place, browser, extra = []) {
  return new Promise((resolve) => {
    const args = ['check', '--browser', browser, '--json', ...extra];
    const child = spawn(programs.register, args, { env: place.env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '', err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), 60000);
    child.on('close', (status) => {
      clearTimeout(timer);
      let report = null;
      try { report = JSON.parse(out); } catch {}
      const entry = report?.browsers?.find((b) => b.browser === browser);
      resolve({
        status,
        works: entry?.works ?? null,
        said: entry ? entry.lines.filter((l) => l.level !== 'ok').map((l) => `${l.level}: ${l.text}`) : [out + err],
      });
    });
  });
}

// Resolves when connecting to socketPath works, rejects after timeoutMs.
export async function waitForSocket(socketPath, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const ok = await new Promise((resolve) => {
      const conn = net.connect(socketPath);
      conn.once('connect', () => { conn.destroy(); resolve(true); });
      conn.once('error', () => resolve(false));
    });
    if (ok) return;
    if (Date.now() > deadline) throw new Error(`nothing listens at ${socketPath}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Starts a program that must not outlive this test process, even when the
// test is killed: setpriv gives it a parent-death signal where it can.
const setpriv = fs.existsSync('/usr/bin/setpriv') ? '/usr/bin/setpriv' : null;
export function spawnTied(file, args, options) {
  if (!setpriv) return spawn(file, args, options);
  return spawn(setpriv, ['--pdeathsig', 'KILL', '--', file, ...args], options);
}

// The stand-in daemon, serving the scratch runtime folder until stopped.
export async function startDaemon(place) {
  const child = spawnTied(programs.daemon, [], { env: place.env, stdio: ['ignore', 'ignore', 'inherit'] });
  try {
    await waitForSocket(place.socket);
  } catch (error) {
    child.kill('SIGKILL');
    throw error;
  }
  return {
    child,
    stop: () => new Promise((resolve) => {
      if (child.exitCode !== null || child.signalCode !== null) return resolve();
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      child.once('exit', () => { clearTimeout(timer); resolve(); });
      child.kill('SIGTERM');
    }),
  };
}

// The first executable called one of names on PATH, or null.
export function onPath(...names) {
  for (const dir of (process.env.PATH ?? '').split(':')) {
    for (const name of names) {
      const file = path.join(dir || '.', name);
      try {
        fs.accessSync(file, fs.constants.X_OK);
        if (fs.statSync(file).isFile()) return file;
      } catch {}
    }
  }
  return null;
}

// The Chromium to drive: $CHROMIUM, else chromium on PATH. Debian's
// /usr/bin/chromium is a shell wrapper around the real binary, which
// Playwright drives more quietly, so the binary is preferred when it is there.
export function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  const found = onPath('chromium', 'chromium-browser');
  if (found && fs.readFileSync(found).subarray(0, 2).toString() === '#!' &&
      fs.existsSync('/usr/lib/chromium/chromium')) {
    return '/usr/lib/chromium/chromium';
  }
  return found;
}

// Headless Chromium with the scratch HOME; its profile is the default one
// under HOME, so the browser reads the manifests the registration command
// writes for the user. A wrapper that starts the browser some other way
// (in a sandbox) comes as executablePath, with the profile and the
// extension's folder where that browser finds them, and noSandbox when the
// browser's own sandbox cannot work there. Resolves to {context, worker}.
export async function launchChromium(place, extraEnv = {}, how = {}) {
  const { chromium } = await import('playwright-core');
  const executablePath = how.executablePath ?? findChromium();
  if (!executablePath) throw new Error('no chromium on PATH (set CHROMIUM to use another)');
  const userDataDir = how.userDataDir ?? path.join(place.home, '.config', 'chromium');
  const extension = how.extension ?? chromiumExtension;
  fs.mkdirSync(userDataDir, { recursive: true });
  const args = [
    '--headless=new', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    `--disable-extensions-except=${extension}`, `--load-extension=${extension}`,
  ];
  if (isRoot || how.noSandbox) args.push('--no-sandbox');
  const startedAt = Date.now();
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath,
    headless: true,
    ignoreDefaultArgs: ['--disable-extensions'],
    args,
    env: { ...place.env, ...extraEnv },
    timeout: browserStartMs,
  });
  try {
    const wanted = `chrome-extension://${extensionIdOf(extension)}/`;
    let worker = context.serviceWorkers().find((w) => w.url().startsWith(wanted));
    while (!worker) {
      const timeout = leftOf(startedAt);
      const next = await context.waitForEvent('serviceworker', { timeout }).catch((error) => {
        throw new Error(`Chromium: the extension's service worker ${wanted} did not start within ` +
                        `${timeout} ms of the ${browserStartMs} ms a start may take (${error.message})`);
      });
      if (next.url().startsWith(wanted)) worker = next;
    }
    return { context, worker };
  } catch (error) {
    await context.close();
    throw error;
  }
}

// Runs fn(...args) inside the extension's service worker.
export function inWorker(worker, fn, ...args) {
  return worker.evaluate(([source, list]) => globalThis[source](...list), [fn, args]);
}

// How long a browser may take to be ready (its remote end listening, the
// extension loaded and its page or worker up), all steps together: bound for
// a loaded 2-core machine, where a cold start beside a build takes tens of
// seconds. Each wait says what it waited for when it gives up.
export const browserStartMs = 120000;

// The time left of a start begun at startedAt, for the next step: at least a
// second, so the step still reports its own failure.
export function leftOf(startedAt) {
  return Math.max(1000, startedAt + browserStartMs - Date.now());
}

// A promise that rejects after ms, for racing against anything that could hang.
export function deadline(ms, what) {
  let timer;
  const promise = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no result within ${ms} ms`)), ms);
  });
  promise.cancel = () => clearTimeout(timer);
  return promise;
}
