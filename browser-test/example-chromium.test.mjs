// The example extension (examples/extension-chromium) as examples/README.md
// has a developer load it: its id printed by the README's one-line command,
// the relay registered for a Chromium started with its own --user-data-dir,
// and the stand-in daemon, with its log, answering through the relay; then
// the stand-in's script rehearsing the answers an extension can get.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  extensionIdOf, here, hostVersion, inWorker, launchChromium, programs, register, scratch,
  spawnTied, waitForSocket,
} from './lib/harness.mjs';

const top = path.dirname(here);
const extension = path.join(top, 'examples', 'extension-chromium');
const readme = fs.readFileSync(path.join(top, 'examples', 'README.md'), 'utf8');

let place, profile, daemon, browser;

// The stand-in, as the README starts it, with its log in a file.
async function startStandin(args) {
  const log = path.join(place.root, `standin-${Date.now()}.log`);
  const child = spawnTied(programs.daemon, ['--log', log, ...args],
                          { env: place.env, stdio: ['ignore', 'ignore', 'inherit'] });
  await waitForSocket(place.socket);
  return {
    child,
    log: () => fs.readFileSync(log, 'utf8'),
    stop: () => new Promise((resolve) => {
      if (child.exitCode !== null || child.signalCode !== null) return resolve();
      child.once('exit', resolve);
      child.kill('SIGTERM');
    }),
  };
}

// The README's command for the id, run as written from the top of the tree.
function readmeId() {
  const command = readme.split('\n').map((line) => line.trim())
    .find((line) => line.includes('| tr 0-9a-f a-p'));
  assert.ok(command, 'examples/README.md has no id command');
  return execFileSync('bash', ['-c', command], { cwd: top, encoding: 'utf8' }).trim();
}

before(async () => {
  place = scratch();
  profile = path.join(place.root, 'profile');
  daemon = await startStandin([]);
  const run = register(place, ['register', '--dir', path.join(profile, 'NativeMessagingHosts'),
                               '--family', 'chromium', '--extension-id', readmeId(),
                               '--relay', programs.relay]);
  assert.equal(run.status, 0, run.output);
  browser = await launchChromium(place, {}, { userDataDir: profile, extension });
}, { timeout: 180000 });

after(async () => {
  await browser?.context.close();
  await daemon?.stop();
  place?.cleanup();
}, { timeout: 30000 });

test('the README\'s command prints the id Chromium gives the example', () => {
  const id = readmeId();
  assert.match(id, /^[a-p]{32}$/);
  assert.equal(id, extensionIdOf(extension));
  assert.ok(browser.worker.url().startsWith(`chrome-extension://${id}/`), browser.worker.url());
});

test('ask, talk and the toolbar button reach the stand-in, and its log shows them',
     { timeout: 30000 }, async () => {
  const reply = await inWorker(browser.worker, 'ask', { op: 'ping', id: 'c1' });
  assert.deepEqual(Object.keys(reply)[0], 'hv');
  assert.equal(reply.hv, hostVersion);
  assert.deepEqual({ ...reply, hv: undefined },
                   { hv: undefined, id: 'c1', ok: true, op: 'ping', pong: true, pid: daemon.child.pid });

  const requests = [{ op: 'echo', id: 1, text: 'first' }, { op: 'echo', id: 2, text: 'é ✓' }];
  const replies = await inWorker(browser.worker, 'talk', requests);
  assert.deepEqual(replies.map((r) => [Object.keys(r)[0], r.id, r.request]),
                   requests.map((r) => ['hv', r.id, r]));

  assert.equal(await inWorker(browser.worker, 'showPing'), 'ok');
  assert.equal(await browser.worker.evaluate(() => chrome.action.getBadgeText({})), 'ok');

  // Each request and reply line, with the pid of the relay that carried it:
  // one relay for ask, one for the port, one for the button.
  const lines = daemon.log().trimEnd().split('\n');
  const form = /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} pid (\d+) (->|<-) (.*)$/;
  const seen = lines.map((line) => form.exec(line)).map((m) => m && [Number(m[1]), m[2], m[3]]);
  assert.equal(seen.length, 8, daemon.log());
  assert.ok(seen.every(Boolean), daemon.log());
  assert.deepEqual(seen.map(([, arrow, text]) => [arrow, JSON.parse(text).id]),
                   [['->', 'c1'], ['<-', 'c1'], ['->', 1], ['<-', 1], ['->', 2], ['<-', 2],
                    ['->', 1], ['<-', 1]]);
  const pids = seen.map(([pid]) => pid);
  assert.equal(new Set(pids).size, 3, daemon.log());
  assert.ok(!pids.includes(daemon.child.pid) && !pids.includes(process.pid));
  assert.equal(pids[2], pids[5]);  // the port's requests share its relay
});

test('the stand-in\'s script: a chosen reply, the largest a browser takes, one too large, '
     + '"notrunning" from three closes', { timeout: 60000 }, async () => {
  await daemon.stop();
  daemon = await startStandin(['--step', 'reply {"ok":true,"mine":1}', '--step', 'bytes 1048561',
                               '--step', 'bytes 1048577', '--step', 'close', '--step', 'close',
                               '--step', 'close']);
  const ask = (request) => inWorker(browser.worker, 'ask', request)
    .then((reply) => ({ reply }), (error) => ({ error: String(error.message) }));

  assert.deepEqual(await ask({ op: 'ping', id: 's1' }), { reply: { hv: hostVersion, ok: true, mine: 1 } });
  const largest = await ask({ op: 'ping', id: 's2' });
  assert.equal(largest.error, undefined);
  assert.equal(JSON.stringify(largest.reply).length, 1048561 + `"hv":"${hostVersion}",`.length);
  assert.equal(largest.reply.id, 's2');
  const tooLarge = await ask({ op: 'ping', id: 's3' });
  assert.match(tooLarge.error ?? '', /native messaging host/i, JSON.stringify(tooLarge).slice(0, 200));
  assert.deepEqual(await ask({ op: 'ping', id: 's4' }),
                   { reply: { hv: hostVersion, id: 's4', ok: false, state: 'notrunning' } });
  // The steps ran out: the usual reply.
  assert.equal((await ask({ op: 'ping', id: 's5' })).reply?.pong, true);
});
