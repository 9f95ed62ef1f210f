// The same round trip in Firefox: the add-on's page talks to the relay that
// corvanthel-register registered in HOME/.mozilla, and through it to the
// stand-in daemon.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
  firefoxAddonId, hostVersion, programs, register, scratch, startDaemon,
} from './lib/harness.mjs';
import { launchFirefox } from './lib/firefox.mjs';

let place, daemon, firefox;

before(async () => {
  place = scratch();
  daemon = await startDaemon(place);
  const run = register(place, ['register', '--browser', 'firefox', '--firefox-id', firefoxAddonId,
                               '--relay', programs.relay]);
  assert.equal(run.status, 0, run.output);
  firefox = await launchFirefox(place);
}, { timeout: 180000 });

after(async () => {
  await firefox?.close();
  await daemon?.stop();
  place?.cleanup();
}, { timeout: 30000 });

test('sendNativeMessage and a port, stamped and in order', { timeout: 60000 }, async () => {
  const { reply, error } = await firefox.call('oneShot', { op: 'ping', id: 'f1' });
  assert.equal(error, undefined);
  assert.equal(Object.keys(reply)[0], 'hv');
  assert.equal(reply.hv, hostVersion);
  assert.equal(reply.id, 'f1');
  assert.equal(reply.pong, true);

  const requests = [1, 2, 3].map((id) => ({ op: 'echo', id, text: `request ${id}` }));
  const port = await firefox.call('overPort', requests);
  assert.equal(port.error, undefined, `port closed after ${port.replies.length} replies`);
  assert.deepEqual(port.replies.map((r) => [Object.keys(r)[0], r.id, r.request?.text]),
                   requests.map((r) => ['hv', r.id, r.text]));
});

test('"notrunning" once the daemon is gone; no host once unregistered', { timeout: 60000 }, async () => {
  await daemon.stop();
  const { reply } = await firefox.call('oneShot', { op: 'ping', id: 'f2' });
  assert.deepEqual(reply, { hv: hostVersion, id: 'f2', ok: false, state: 'notrunning' });

  const removed = register(place, ['unregister', '--browser', 'firefox']);
  assert.equal(removed.status, 0, removed.output);
  const { error } = await firefox.call('oneShot', { op: 'ping', id: 'f3' });
  assert.equal(error, 'No such native application org.corvanthel.relay');
});
