// corvanthel-register check against real Chromium: for each planted setup,
// what check says of Chromium (with --extension-id X, with Y, and without an
// id) must be what Chromium does to two extensions, X and Y, asking the host.
// An extension "works" when its ping, or the "open" that follows a
// "notrunning", comes back ok; check without an id must say it works exactly
// when every extension some manifest allows works.
//
// Each row runs in a mount namespace of its own (this file again, under
// unshare), with its own /opt and /etc/chromium, so rows run side by side.
// Run by private-opt.sh, whose overlays keep /etc and /usr as they were.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { generateKeyPairSync } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  browserStartMs, checkBrowser, chromiumExtension, extensionId, extensionIdOf, findChromium, here, hostName, inWorker,
  isRoot, leftOf, programs, register, scratch, spawnTied, waitForSocket,
} from './lib/harness.mjs';

const self = fileURLToPath(import.meta.url);
const appId = 'org.chromium.Chromium';
const userFile = (home) => path.join(home, '.config', 'chromium', 'NativeMessagingHosts', `${hostName}.json`);
const systemDir = '/etc/chromium/native-messaging-hosts';
const systemFile = path.join(systemDir, `${hostName}.json`);
const policyFile = '/etc/chromium/policies/managed/agreement.json';
const systemRelay = '/opt/corvanthel-test/bin/corvanthel-relay';

const writeFile = (file, text, mode = 0o644) => {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text, { mode });
  fs.chmodSync(file, mode);
};
const manifestFor = (relay, origins) => JSON.stringify({
  name: hostName, description: 'planted by hand', path: relay, type: 'stdio',
  allowed_origins: origins,
});
const origin = (id) => `chrome-extension://${id}/`;

// Each setup: plant(t) makes it, with t.x and t.y the two extensions' ids, the
// relay copies (t.userRelay in the home, systemRelay root's), t.register(...)
// to run the registration command, and t.policy(object). daemon is 'running'
// (the default), 'stopped' (SIGSTOP), 'launchable' (not running, startable)
// or 'missing' (neither). chromium is what the browser should answer X and Y
// (one word, or the words it may say), so that a row is known to plant what
// it says.
const rows = [
  { name: 'user manifest for X',
    plant: (t) => t.register('--extension-id', t.x, '--relay', t.userRelay),
    chromium: { x: 'answered', y: 'forbidden' } },
  { name: 'nothing registered',
    plant: () => {},
    chromium: { x: 'not found', y: 'not found' } },
  { name: 'user manifest for Y only',
    plant: (t) => t.register('--extension-id', t.y, '--relay', t.userRelay),
    chromium: { x: 'forbidden', y: 'answered' } },
  { name: 'system-wide manifest for X',
    plant: (t) => t.register('--system', '--extension-id', t.x, '--relay', systemRelay),
    chromium: { x: 'answered', y: 'forbidden' } },
  { name: 'user manifest for Y hides the system-wide one for X',
    plant: (t) => {
      t.register('--system', '--extension-id', t.x, '--relay', systemRelay);
      t.register('--extension-id', t.y, '--relay', t.userRelay);
    },
    chromium: { x: 'forbidden', y: 'answered' } },
  { name: 'user manifest for X and Y hides the system-wide one for X',
    plant: (t) => {
      t.register('--system', '--extension-id', t.x, '--relay', systemRelay);
      t.register('--extension-id', t.x, '--extension-id', t.y, '--relay', t.userRelay);
    },
    chromium: { x: 'answered', y: 'answered' } },
  { name: 'user manifest for X hides the system-wide one for Y',
    plant: (t) => {
      t.register('--system', '--extension-id', t.y, '--relay', systemRelay);
      t.register('--extension-id', t.x, '--relay', t.userRelay);
    },
    chromium: { x: 'answered', y: 'forbidden' } },
  { name: 'unreadable user manifest hides the system-wide one',
    plant: (t) => {
      t.register('--system', '--extension-id', t.x, '--extension-id', t.y, '--relay', systemRelay);
      writeFile(userFile(t.home), '{ "name": "org.corvanthel.relay", ');
    },
    chromium: { x: 'not found', y: 'not found' } },
  { name: 'wildcard origin',
    plant: (t) => writeFile(userFile(t.home), manifestFor(t.userRelay, ['chrome-extension://*/'])),
    chromium: { x: 'not found', y: 'not found' } },
  { name: 'origin without its trailing slash',
    plant: (t) => writeFile(userFile(t.home), manifestFor(t.userRelay, [`chrome-extension://${t.x}`, origin(t.y)])),
    chromium: { x: 'not found', y: 'not found' } },
  { name: 'manifest for another host name',
    plant: (t) => writeFile(userFile(t.home), JSON.stringify({
      ...JSON.parse(manifestFor(t.userRelay, [origin(t.x)])), name: 'org.corvanthel.other' })),
    chromium: { x: 'not found', y: 'not found' } },
  { name: 'relative path',
    plant: (t) => writeFile(userFile(t.home), manifestFor('corvanthel-relay', [origin(t.x)])),
    chromium: { x: 'not found', y: 'forbidden' } },
  { name: 'type other than stdio',
    plant: (t) => writeFile(userFile(t.home), JSON.stringify({
      ...JSON.parse(manifestFor(t.userRelay, [origin(t.x)])), type: 'pipe' })),
    chromium: { x: 'not found', y: 'not found' } },
  { name: 'relay moved away',
    plant: (t) => {
      t.register('--extension-id', t.x, '--relay', t.userRelay);
      fs.renameSync(t.userRelay, t.userRelay + '.moved');
    },
    chromium: { x: 'not found', y: 'forbidden' } },
  { name: 'path names a program that is not the relay',
    plant: (t) => {
      const echo = path.join(t.home, '.local', 'bin', 'echo-host');
      writeFile(echo, '#!/bin/sh\nexec cat\n', 0o755);
      t.register('--extension-id', t.x, '--relay', echo);
    },
    chromium: { x: 'wrong reply', y: 'forbidden' } },
  { name: 'policy: no user-level hosts, user manifest only',
    plant: (t) => {
      t.register('--extension-id', t.x, '--relay', t.userRelay);
      t.policy({ NativeMessagingUserLevelHosts: false });
    },
    chromium: { x: 'not found', y: 'not found' } },
  { name: 'policy: no user-level hosts, the user\'s for Y passed over for the system-wide one for X',
    plant: (t) => {
      t.register('--system', '--extension-id', t.x, '--relay', systemRelay);
      t.register('--extension-id', t.y, '--relay', t.userRelay);
      t.policy({ NativeMessagingUserLevelHosts: false });
    },
    chromium: { x: 'answered', y: 'forbidden' } },
  { name: 'policy: every host blocked',
    plant: (t) => {
      t.register('--extension-id', t.x, '--relay', t.userRelay);
      t.policy({ NativeMessagingBlocklist: ['*'] });
    },
    chromium: { x: 'blocked', y: 'blocked' } },
  { name: 'policy: every host blocked but this one',
    plant: (t) => {
      t.register('--extension-id', t.x, '--relay', t.userRelay);
      t.policy({ NativeMessagingBlocklist: ['*'], NativeMessagingAllowlist: [hostName] });
    },
    chromium: { x: 'answered', y: 'forbidden' } },
  { name: 'daemon stopped',
    daemon: 'stopped',
    plant: (t) => t.register('--extension-id', t.x, '--relay', t.userRelay),
    chromium: { x: 'busy', y: 'forbidden' } },
  { name: 'daemon not running, startable',
    daemon: 'launchable',
    plant: (t) => t.register('--extension-id', t.x, '--relay', t.userRelay),
    chromium: { x: 'opened', y: 'forbidden' } },
  { name: 'daemon missing',
    daemon: 'missing',
    plant: (t) => t.register('--extension-id', t.x, '--relay', t.userRelay),
    chromium: { x: 'notrunning', y: 'forbidden' } },
  { name: 'relay in a noexec home',
    noexecHome: true,
    plant: (t) => {
      // register refuses it there: the home is mounted noexec afterwards.
      t.register('--extension-id', t.x, '--relay', t.userRelay);
      t.mountNoexec();
    },
    // Which the browser notices first, the exit or the broken pipe, varies.
    chromium: { x: ['exited', 'communication error'], y: 'forbidden' } },
  // What check learns from the browser itself: these rows check after the
  // browser has started (while it runs, or once it has written its profile
  // and ended), so that check can see it.
  { name: 'the manifest allows only an extension that is not installed',
    checkAfter: 'close',
    plant: (t) => t.register('--extension-id', 'abcdefghijklmnopabcdefghijklmnop', '--relay', t.userRelay),
    chromium: { x: 'forbidden', y: 'forbidden' } },
  { name: 'Chromium started with a --user-data-dir of its own',
    checkAfter: 'running',
    userDataDir: 'own-profile',
    plant: (t) => t.register('--extension-id', t.x, '--extension-id', t.y, '--relay', t.userRelay),
    chromium: { x: 'not found', y: 'not found' } },
  { name: 'Chromium started without XDG_RUNTIME_DIR while the daemon listens under it',
    checkAfter: 'running',
    daemon: 'running, not installed',
    dropEnv: ['XDG_RUNTIME_DIR'],
    plant: (t) => t.register('--extension-id', t.x, '--relay', t.userRelay),
    chromium: { x: 'notrunning', y: 'forbidden' } },
  { name: 'Flatpak app, socket folder granted',
    flatpak: true,
    plant: (t) => t.register('--browser', appId, '--extension-id', t.x, '--relay', t.userRelay),
    chromium: { x: 'answered', y: 'forbidden' } },
  { name: 'Flatpak app, daemon not running on the host',
    flatpak: true,
    daemon: 'launchable',
    plant: (t) => t.register('--browser', appId, '--extension-id', t.x, '--relay', t.userRelay),
    chromium: { x: 'notrunning', y: 'forbidden' } },
  { name: 'Flatpak app, socket folder not granted',
    flatpak: true,
    plant: (t) => {
      t.register('--browser', appId, '--extension-id', t.x, '--relay', t.userRelay);
      fs.rmSync(path.join(t.home, '.local', 'share', 'flatpak', 'overrides', appId), { force: true });
    },
    chromium: { x: 'notrunning', y: 'forbidden' } },
];

// What the extension's answer comes to: a word for the table, and whether
// the extension can work with the host.
function outcome(answer) {
  if (answer.error !== undefined) {
    const words = {
      'Specified native messaging host not found.': 'not found',
      'Access to the specified native messaging host is forbidden.': 'forbidden',
      'Native host has exited.': 'exited',
      'Error when communicating with the native messaging host.': 'communication error',
      'Access to the native messaging host was disabled by the system administrator.': 'blocked',
    };
    return { word: words[answer.error] ?? answer.error, works: false };
  }
  const reply = answer.reply;
  if (reply?.ok === true) return { word: reply.op === 'open' ? 'opened' : 'answered', works: true };
  if (typeof reply?.state === 'string') return { word: reply.state, works: false };
  return { word: 'wrong reply', works: false, reply };
}

// ---- one row, inside its own mount namespace --------------------------------

function mount(...args) {
  const run = spawnSync('mount', args, { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`mount ${args.join(' ')}: ${run.stderr}`);
}

// The id of every extension whose manifest allows it, in the files the
// browser reads.
function idsAllowed(files) {
  const ids = new Set();
  for (const file of files) {
    let manifest;
    try { manifest = JSON.parse(fs.readFileSync(file, 'utf8')); } catch { continue; }
    for (const entry of Array.isArray(manifest?.allowed_origins) ? manifest.allowed_origins : []) {
      const id = /^chrome-extension:\/\/([a-p]{32})\/$/.exec(entry)?.[1];
      if (id) ids.add(id);
    }
  }
  return [...ids];
}

async function launch(place, extensions, how) {
  const { chromium } = await import('playwright-core');
  const list = extensions.join(',');
  const args = [
    '--headless=new', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    `--disable-extensions-except=${list}`, `--load-extension=${list}`,
  ];
  if (isRoot || how.noSandbox) args.push('--no-sandbox');
  fs.mkdirSync(how.userDataDir, { recursive: true });
  const startedAt = Date.now();
  const context = await chromium.launchPersistentContext(how.userDataDir, {
    executablePath: how.executablePath ?? findChromium(),
    headless: true,
    ignoreDefaultArgs: ['--disable-extensions'],
    args,
    env: Object.fromEntries(Object.entries({ ...place.env, ...how.env })
      .filter(([name]) => !(how.dropEnv ?? []).includes(name))),
    timeout: browserStartMs,
  });
  try {
    const workers = new Map();
    const wanted = extensions.map((dir) => extensionIdOf(dir));
    const take = (w) => {
      const id = wanted.find((i) => w.url().startsWith(origin(i)));
      if (id) workers.set(id, w);
    };
    context.serviceWorkers().forEach(take);
    while (workers.size < wanted.length) {
      const timeout = leftOf(startedAt);
      take(await context.waitForEvent('serviceworker', { timeout }).catch((error) => {
        throw new Error(`Chromium: ${wanted.length - workers.size} extension worker(s) did not start within ` +
                        `${timeout} ms of the ${browserStartMs} ms a start may take (${error.message})`);
      }));
    }
    return { context, workers };
  } catch (error) {
    await context.close();
    throw error;
  }
}

// What one extension gets: a ping, and on "notrunning" an "open".
async function ask(worker) {
  const ping = await inWorker(worker, 'oneShot', { op: 'ping', id: 'agree' });
  if (ping.reply?.state !== 'notrunning') return outcome(ping);
  const open = await inWorker(worker, 'oneShot', { op: 'open', id: 'agree' });
  // A daemon the relay started lives on past the row: end it.
  if (open.reply?.ok === true && Number.isInteger(open.reply.pid)) {
    try { process.kill(open.reply.pid, 'SIGKILL'); } catch {}
  }
  return outcome(open);
}

// relay: what a Flatpak app's copy is compared with (and started in its place).
function check(place, browser, ids, relay) {
  return checkBrowser(place, browser, [...ids.flatMap((id) => ['--extension-id', id]),
                                       ...(relay ? ['--relay', relay] : [])]);
}

async function runRow(row) {
  // This row's own /opt and Chromium settings; the rest is private-opt.sh's.
  mount('-t', 'tmpfs', '-o', 'mode=0755', 'tmpfs', '/opt');
  mount('-t', 'tmpfs', '-o', 'mode=0755', 'tmpfs', '/etc/chromium');
  fs.mkdirSync(path.dirname(systemRelay), { recursive: true, mode: 0o755 });
  fs.copyFileSync(programs.relay, systemRelay);
  fs.chmodSync(systemRelay, 0o755);
  const daemonState = row.daemon ?? 'running';
  if (daemonState !== 'missing' && daemonState !== 'running, not installed') {
    fs.mkdirSync('/opt/corvanthel/bin', { recursive: true, mode: 0o755 });
    fs.copyFileSync(programs.daemon, '/opt/corvanthel/bin/corvanthel');
    fs.chmodSync('/opt/corvanthel/bin/corvanthel', 0o755);
  }
  const place = scratch();
  const app = path.join(place.home, '.var', 'app', appId);
  let daemon = null, browser = null;
  try {
    fs.mkdirSync(path.join(place.home, '.local'), { mode: 0o755 });
    const userRelay = path.join(place.home, '.local', 'bin', 'corvanthel-relay');
    fs.mkdirSync(path.dirname(userRelay), { mode: 0o755 });
    fs.copyFileSync(programs.relay, userRelay);
    fs.chmodSync(userRelay, 0o755);
    if (row.flatpak) fs.mkdirSync(app, { recursive: true, mode: 0o700 });

    if (daemonState.startsWith('running') || daemonState === 'stopped') {
      daemon = spawnTied(programs.daemon, [], { env: place.env, stdio: 'ignore' });
      await waitForSocket(place.socket);
      if (daemonState === 'stopped') daemon.kill('SIGSTOP');
    }
    const second = process.env.AGREEMENT_SECOND_EXTENSION;
    const x = extensionId, y = extensionIdOf(second);
    const t = {
      home: place.home, x, y, userRelay,
      register: (...args) => {
        const browserArgs = row.flatpak || args.includes('--browser') ? [] : ['--browser', 'chromium'];
        const run = register(place, ['register', ...browserArgs, ...args]);
        if (run.status !== 0) throw new Error(`register ${args.join(' ')}: ${run.output}`);
      },
      policy: (object) => writeFile(policyFile, JSON.stringify(object)),
      mountNoexec: () => {
        mount('-t', 'tmpfs', '-o', 'mode=0755,noexec', 'tmpfs', path.join(place.home, '.local'));
        fs.mkdirSync(path.dirname(userRelay), { mode: 0o755 });
        fs.copyFileSync(programs.relay, userRelay);
        fs.chmodSync(userRelay, 0o755);
      },
    };
    await row.plant(t);

    const browserName = row.flatpak ? appId : 'chromium';
    const reads = row.flatpak
      ? [path.join(app, 'config', 'chromium', 'NativeMessagingHosts', `${hostName}.json`)]
      : [userFile(place.home), systemFile];
    // Check first: the browser's "open" may start a daemon. A row about what
    // check learns from the browser checks once the browser has asked.
    const checkAll = async () => {
      const [any, cx, cy] = await Promise.all([[], [x], [y]].map(
        (ids) => check(place, browserName, ids, row.flatpak ? t.userRelay : undefined)));
      return { any, x: cx, y: cy };
    };
    const checks = row.checkAfter ? null : await checkAll();

    let how;
    let extensions = [chromiumExtension, second];
    if (row.flatpak) {
      // As Flatpak would run it: the extensions in the app's folder, the
      // socket folder shown only when the override grants it.
      extensions = extensions.map((dir, i) => {
        const copy = path.join(app, `extension-${i}`);
        fs.cpSync(dir, copy, { recursive: true });
        return copy;
      });
      const overrides = path.join(place.home, '.local', 'share', 'flatpak', 'overrides', appId);
      const granted = fs.existsSync(overrides) && /xdg-run\/corvanthel/.test(fs.readFileSync(overrides, 'utf8'));
      const env = { SANDBOX_APP_DIR: app, SANDBOX_PROGRAM: findChromium() };
      // A granted folder that is not there (no daemon made it) is not shown.
      if (granted && fs.existsSync(path.dirname(place.socket))) env.SANDBOX_SHARED_RUN = path.dirname(place.socket);
      how = { executablePath: path.join(here, 'flatpak-sandbox.sh'), userDataDir: path.join(app, 'config', 'chromium'),
              env, noSandbox: true };
    } else {
      const userDataDir = row.userDataDir ? path.join(place.root, row.userDataDir)
                                          : path.join(place.home, '.config', 'chromium');
      how = { userDataDir, env: {}, dropEnv: row.dropEnv };
      // The browser reads its own folder's manifest first.
      if (row.userDataDir) reads.unshift(path.join(userDataDir, 'NativeMessagingHosts', `${hostName}.json`));
    }
    browser = await launch(place, extensions, how);
    const [ax, ay] = await Promise.all([ask(browser.workers.get(x)), ask(browser.workers.get(y))]);
    let checked = checks;
    if (row.checkAfter === 'running') checked = await checkAll();
    if (row.checkAfter === 'close') {
      // Chromium writes what it installed to its profile by the time it ends.
      await browser.context.close();
      browser = null;
      checked = await checkAll();
    }
    return { chromium: { x: ax, y: ay }, checks: checked,
             allowed: idsAllowed(reads).map((id) => (id === x ? 'x' : id === y ? 'y' : id)) };
  } finally {
    await browser?.context.close().catch(() => {});
    if (daemon) { daemon.kill('SIGCONT'); daemon.kill('SIGKILL'); }
    if (row.noexecHome) spawnSync('umount', [path.join(place.home, '.local')]);
    place.cleanup();
  }
}

if (process.env.AGREEMENT_ROW !== undefined) {
  const row = rows[Number(process.env.AGREEMENT_ROW)];
  try {
    const result = await runRow(row);
    process.stdout.write('\nAGREEMENT ' + JSON.stringify(result) + '\n');
    process.exit(0);
  } catch (error) {
    process.stdout.write('\nAGREEMENT ' + JSON.stringify({ failed: String(error?.stack ?? error) }) + '\n');
    process.exit(1);
  }
}

// ---- the table --------------------------------------------------------------

const { test, before, after } = await import('node:test');
const isolated = process.env.CORVANTHEL_PRIVATE_OPT === '1';
const skip = isolated ? false : 'needs the private /etc of private-opt.sh (run through ctest, as root)';
const bwrapWorks = spawnSync('bwrap', ['--ro-bind', '/', '/', '--unshare-pid', 'true']).status === 0;
const flatpakWorks = spawnSync('flatpak', ['--version']).status === 0;
let scratchRoot;
const results = new Map();

// A second extension: the test extension's code under a key of its own.
function secondExtension(root) {
  const dir = path.join(root, 'second-extension');
  fs.cpSync(chromiumExtension, dir, { recursive: true });
  const manifest = JSON.parse(fs.readFileSync(path.join(dir, 'manifest.json'), 'utf8'));
  const { publicKey } = generateKeyPairSync('rsa', { modulusLength: 2048 });
  manifest.key = publicKey.export({ type: 'spki', format: 'der' }).toString('base64');
  manifest.name += ' (second)';
  fs.writeFileSync(path.join(dir, 'manifest.json'), JSON.stringify(manifest, null, 2));
  return dir;
}

function runChild(index) {
  return new Promise((resolve) => {
    const child = spawn('unshare', ['--mount', '--propagation', 'private', process.execPath, self], {
      env: { ...process.env, AGREEMENT_ROW: String(index), AGREEMENT_SECOND_EXTENSION: path.join(scratchRoot, 'second-extension') },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '', err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), 150000);
    child.on('close', (status) => {
      clearTimeout(timer);
      const line = out.split('\n').find((l) => l.startsWith('AGREEMENT '));
      let result = null;
      try { result = JSON.parse(line.slice('AGREEMENT '.length)); } catch {}
      resolve(result ?? { failed: `row ended (${status}) without a result\n${out}\n${err}` });
    });
  });
}

before(() => {
  if (!isolated) return;
  scratchRoot = fs.mkdtempSync(path.join(os.tmpdir(), 'relay-agreement-'));
  fs.chmodSync(scratchRoot, 0o755);
  secondExtension(scratchRoot);
  // The mount points each row covers with its own tmpfs (in the overlay).
  fs.mkdirSync('/etc/chromium', { recursive: true });
  // Rows side by side, four at a time: each is a browser and a few checks.
  const pending = rows.map((row, index) => ({ row, index })).filter(({ row }) => !rowSkip(row));
  const limit = Math.max(1, Math.min(4, os.cpus().length));
  const next = async () => {
    for (let item; (item = pending.shift());) results.get(item.index).resolve(await runChild(item.index));
  };
  rows.forEach((_, index) => {
    let resolve;
    const promise = new Promise((r) => { resolve = r; });
    results.set(index, { promise, resolve });
  });
  for (let i = 0; i < limit; i++) next();
});

after(() => { if (scratchRoot) fs.rmSync(scratchRoot, { recursive: true, force: true }); });

function rowSkip(row) {
  if (skip) return skip;
  if (row.flatpak && !bwrapWorks) return 'bwrap cannot make a sandbox here';
  if (row.flatpak && !flatpakWorks) return 'no flatpak to keep the grant';
  return false;
}

rows.forEach((row, index) => {
  test(row.name, { skip: rowSkip(row), timeout: 170000 }, async () => {
    const result = await results.get(index).promise;
    assert.equal(result.failed, undefined, result.failed);
    const { chromium, checks, allowed } = result;
    const table = JSON.stringify({ chromium, checks, allowed }, null, 1);
    // The row plants what it says.
    for (const id of ['x', 'y']) {
      assert.ok([row.chromium[id]].flat().includes(chromium[id].word),
                `Chromium answers ${id.toUpperCase()} ${chromium[id].word}, not ${row.chromium[id]}\n${table}`);
    }
    // check agrees with the browser, extension by extension...
    for (const id of ['x', 'y']) {
      assert.equal(checks[id].works, chromium[id].works,
                   `check --extension-id ${id.toUpperCase()} says works=${checks[id].works}, Chromium answers ${chromium[id].word}\n${table}`);
      assert.equal(checks[id].status, chromium[id].works ? 0 : 1, table);
    }
    // ...and without an id, for every extension a manifest allows.
    const every = allowed.length > 0 && allowed.every((id) => chromium[id]?.works === true);
    assert.equal(checks.any.works, every,
                 `check without an id says works=${checks.any.works}; allowed: ${allowed.join(', ') || 'none'}\n${table}`);
    console.log(`# ${row.name}: Chromium X ${chromium.x.word}, Y ${chromium.y.word}; check works: ` +
                `X ${checks.x.works}, Y ${checks.y.works}, any ${checks.any.works}`);
  });
});
