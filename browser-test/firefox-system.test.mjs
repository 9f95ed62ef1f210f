// A system-wide registration is read by Firefox from
// /usr/lib/mozilla/native-messaging-hosts when the user has none. Run by
// private-opt.sh, whose overlay keeps /usr as it was.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, test } from 'node:test';
import { firefoxAddonId, hostVersion, programs, register, scratch } from './lib/harness.mjs';
import { launchFirefox } from './lib/firefox.mjs';

const isolated = process.env.CORVANTHEL_PRIVATE_OPT === '1';
// private-opt.sh's copy of the relay, in folders only root can write.
const systemRelay = process.env.CORVANTHEL_SYSTEM_RELAY;
const skip = isolated ? false : 'needs the private /usr of private-opt.sh (run through ctest, as root)';
const systemFile = '/usr/lib/mozilla/native-messaging-hosts/org.corvanthel.relay.json';
let place, firefox;

before(async () => {
  if (!isolated) return;
  place = scratch();
  firefox = await launchFirefox(place);
}, { timeout: 90000 });

after(async () => {
  await firefox?.close();
  place?.cleanup();
}, { timeout: 30000 });

test('register --system, then unregister --system, as Firefox sees them', { skip, timeout: 60000 }, async () => {
  assert.equal(fs.existsSync(systemFile), false, 'the overlay starts with no system manifest');
  const wrote = register(place, ['register', '--system', '--browser', 'firefox',
                                 '--firefox-id', firefoxAddonId, '--relay', systemRelay]);
  assert.equal(wrote.status, 0, wrote.output);
  assert.match(wrote.output, new RegExp(`^firefox: wrote ${systemFile} `, 'm'));
  assert.deepEqual(await firefox.call('oneShot', { op: 'ping', id: 's' }),
                   { reply: { hv: hostVersion, id: 's', ok: false, state: 'notrunning' } });

  const removed = register(place, ['unregister', '--system', '--browser', 'firefox']);
  assert.equal(removed.status, 0, removed.output);
  assert.deepEqual(await firefox.call('oneShot', { op: 'ping', id: 's2' }),
                   { error: 'No such native application org.corvanthel.relay' });
});
