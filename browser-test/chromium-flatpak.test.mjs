// Chromium in a Flatpak-like sandbox (bwrap): corvanthel-register copies the
// relay into the app's own folder and writes the manifest the sandboxed
// browser reads; the request reaches the stand-in daemon running outside only
// through the runtime folder the app was granted.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  chromiumExtension, extensionId, findChromium, here, hostName, hostVersion, inWorker,
  launchChromium, programs, register, scratch, startDaemon,
} from './lib/harness.mjs';

// bwrap is installed with the test packages; an account that may not make
// namespaces cannot run it, and skips.
const probe = spawnSync('bwrap', ['--ro-bind', '/', '/', '--unshare-pid', 'true'], { encoding: 'utf8' });
if (probe.error) throw probe.error;
if (probe.status !== 0) {
  console.log(`# skipped: bwrap cannot make a sandbox here: ${probe.stderr.trim()}`);
  process.exit(77);
}

const appId = 'org.chromium.Chromium';
const wrapper = path.join(here, 'flatpak-sandbox.sh');
let place, daemon, app;

before(async () => {
  place = scratch();
  app = path.join(place.home, '.var', 'app', appId);
  fs.mkdirSync(app, { recursive: true, mode: 0o700 });
  daemon = await startDaemon(place);
  const run = register(place, ['register', '--browser', appId, '--extension-id', extensionId,
                               '--relay', programs.relay]);
  if (run.status !== 0) throw new Error('registration failed: ' + run.output);
}, { timeout: 180000 });

after(async () => {
  await daemon?.stop();
  place?.cleanup();
}, { timeout: 30000 });

const manifestFile = () => path.join(app, 'config', 'chromium', 'NativeMessagingHosts', `${hostName}.json`);

// The browser in the sandbox, its profile in the app's folder (where a
// Flatpak Chromium keeps it) and the test extension copied in beside it: the
// host's source tree is not in the sandbox.
async function sandboxedChromium(sharedRun) {
  const extension = path.join(app, 'test-extension');
  fs.cpSync(chromiumExtension, extension, { recursive: true });
  const env = { SANDBOX_APP_DIR: app, SANDBOX_PROGRAM: findChromium() };
  if (sharedRun) env.SANDBOX_SHARED_RUN = sharedRun;
  return launchChromium(place, env, {
    executablePath: wrapper,
    userDataDir: path.join(app, 'config', 'chromium'),
    extension,
    // bwrap is the sandbox here; Chromium's own cannot nest inside it.
    noSandbox: true,
  });
}

// True when an ELF file asks for a program interpreter (a dynamic loader).
function hasInterpreter(file) {
  const elf = fs.readFileSync(file);
  assert.equal(elf.toString('latin1', 0, 4), '\x7fELF', `${file} is not ELF`);
  assert.equal(elf[4], 2, 'expected a 64-bit ELF');
  const phoff = Number(elf.readBigUInt64LE(0x20));
  const phentsize = elf.readUInt16LE(0x36);
  const phnum = elf.readUInt16LE(0x38);
  for (let i = 0; i < phnum; i++) {
    if (elf.readUInt32LE(phoff + i * phentsize) === 3 /* PT_INTERP */) return true;
  }
  return false;
}

const relayCopy = () => JSON.parse(fs.readFileSync(manifestFile(), 'utf8')).path;

test('the manifest the sandboxed browser reads points at a copy in the app folder',
     { timeout: 10000 }, () => {
  assert.ok(relayCopy().startsWith(app + path.sep), relayCopy());
  assert.deepEqual(fs.readFileSync(relayCopy()), fs.readFileSync(programs.relay));
});

// The app's runtime is not the host's: the copy must bring everything it needs.
test('the relay copy needs no dynamic loader', { timeout: 10000 }, () => {
  assert.equal(hasInterpreter(relayCopy()), false, `${relayCopy()} needs a dynamic loader`);
});

// Runs fn(worker) in a sandboxed browser, closing it whatever happens.
async function inSandbox(sharedRun, fn) {
  const browser = await sandboxedChromium(sharedRun);
  try {
    await fn(browser.worker);
  } finally {
    await browser.context.close();
  }
}

test('granted the runtime folder, the sandboxed extension is answered by the daemon on the host',
     { timeout: 180000 }, () => inSandbox(path.dirname(place.socket), async (worker) => {
  const { reply, error } = await inWorker(worker, 'oneShot', { op: 'ping', id: 'f1' });
  assert.equal(error, undefined);
  assert.equal(Object.keys(reply)[0], 'hv', JSON.stringify(reply));
  assert.deepEqual([reply.hv, reply.id, reply.ok, reply.pong], [hostVersion, 'f1', true, true]);
  assert.equal(reply.pid, daemon.child.pid);

  // The sandbox cannot start a daemon; an "open" finds the one on the host.
  const requests = [{ op: 'echo', id: 1, text: 'in a sandbox' }, { op: 'open', id: 2, url: 'x' }];
  const port = await inWorker(worker, 'overPort', requests, false);
  assert.equal(port.error, undefined);
  assert.deepEqual(port.replies.map((r) => [r.hv, r.id, r.ok, r.op]),
                   [[hostVersion, 1, true, 'echo'], [hostVersion, 2, true, 'open']]);
  assert.deepEqual(port.replies[0].request, requests[0]);
}));

// Runs program in the sandbox with the runtime folder granted, as the
// browser's host runs there: {status, stdout (a Buffer), stderr}.
function inSandboxRun(program, args, input) {
  const run = spawnSync(wrapper, args, {
    env: { ...place.env, SANDBOX_APP_DIR: app, SANDBOX_SHARED_RUN: path.dirname(place.socket),
           SANDBOX_PROGRAM: program },
    input, timeout: 20000,
  });
  if (run.error) throw run.error;
  return { status: run.status, stdout: run.stdout, stderr: run.stderr.toString() };
}

// The grant is read-only: a sandboxed browser may connect to the daemon's
// socket, but may not remove it and bind its own in its place, where it would
// take every other browser's requests and answer them as the daemon.
test('through the read-only grant the sandbox cannot remove or replace the socket, and the relay still answers',
     { timeout: 30000 }, () => {
  const attempt = inSandboxRun('/bin/sh', ['-c',
    'cd "$XDG_RUNTIME_DIR/corvanthel" || exit 9; ' +
    'rm -f browser.sock 2>&1; echo "rm=$?"; ' +
    '(: > planted.sock) 2>&1; echo "create=$?"; ' +
    'mv browser.sock moved.sock 2>&1; echo "mv=$?"']);
  assert.equal(attempt.status, 0, attempt.stderr);
  const said = attempt.stdout.toString();
  for (const what of ['rm', 'create', 'mv']) {
    assert.match(said, new RegExp(`^${what}=[1-9]`, 'm'), said);
  }
  assert.match(said, /Read-only file system/, said);
  assert.ok(fs.statSync(place.socket).isSocket(), 'the socket is gone from the host');
  assert.deepEqual(fs.readdirSync(path.dirname(place.socket)).filter((f) => f.endsWith('.sock')),
                   [path.basename(place.socket)]);

  // The relay copy the manifest names, in the same sandbox, reaches the daemon.
  const body = Buffer.from(JSON.stringify({ op: 'ping', id: 'ro' }));
  const frame = Buffer.alloc(4 + body.length);
  frame.writeUInt32LE(body.length, 0);
  body.copy(frame, 4);
  const relay = inSandboxRun(relayCopy(), [], frame);
  assert.equal(relay.status, 0, relay.stderr);
  const length = relay.stdout.readUInt32LE(0);
  assert.equal(relay.stdout.length, 4 + length);
  const reply = JSON.parse(relay.stdout.subarray(4).toString());
  assert.deepEqual([reply.hv, reply.id, reply.ok, reply.pong, reply.pid],
                   [hostVersion, 'ro', true, true, daemon.child.pid]);
});

test('without the runtime folder, the relay in the sandbox finds no daemon',
     { timeout: 180000 }, () => inSandbox(null, async (worker) => {
  assert.deepEqual(await inWorker(worker, 'oneShot', { op: 'ping', id: 'f2' }),
                   { reply: { hv: hostVersion, id: 'f2', ok: false, state: 'notrunning' } });
}));
